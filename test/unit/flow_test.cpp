// The request flow in process: each case a list of calls with their results, and the needs and
// the answer they must give; no descriptors, no processes, no clocks.
#include "body_budget.h"
#include "flow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

// One call to the flow and the result it reports.
enum class Call : std::uint8_t {
    connect_ok,
    connect_fails,
    input,     // `bytes` moved to the need's sink (or dropped)
    input_end, // the input has ended
    send_all,  // the send took all the need's bytes
    send_some, // the send took `count` bytes
    // The cases expect the errno to decide what follows: EINTR asks for the same bytes again,
    // ECONNREFUSED ends the flow as unreachable, and EPIPE counts as a reset but still leads
    // through the shutdown and a receive.
    send_error,
    shut,
    reply, // the responder's backend became readable
    // An empty reply stands for a peer that closed: it is reported as 0 bytes, the way recv tells
    // the end of a stream.
    receive,
    // EAGAIN sends the flow back to waiting for the reply, while ECONNRESET ends it with a 500.
    receive_error,
    room_refused,
};

// Which fields count depends on the call; the others keep their defaults, so the table names no
// more than a call needs.
struct Action {
    Call call;
    std::string bytes; // input; receive: the reply
    int error = 0;     // send_error, receive_error
    std::size_t count = 0;
};

// What a case expects after each call: the step, and for send the bytes.
struct Expect {
    Step step;
    std::string sends; // send: the need's bytes
};

struct Case {
    // Also the suffix of the test's name, so it must be unique in the table and hold letters,
    // digits and underscores alone.
    std::string name;
    const char *method;
    // The declared length as text, since the flow does the parsing: nullptr is a request without
    // one, and "abc" leads to the 400.
    const char *length;
    FlowMode mode;
    std::size_t cap; // the budget's cap (responder), 0: no budget
    std::vector<Action> calls;
    std::vector<Expect> needs; // the first after begin_flow, then one a call
    Answer answer;
    // nullptr leaves the flow's status unchecked, as in the rows answered with ok or redirect.
    const char *status;
    Failure failure;
    // Does not follow from the status: a 500 for a reset or a missing reply goes with 0, a 500 for
    // a refused connect or refused memory with 1.
    int exit_status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// a failure then shows the row's name instead of a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

Action act(Call call, std::string bytes = "", int error = 0)
{
    return {call, std::move(bytes), error, 0};
}

// A count below the need's length makes the flow ask again with the rest: after 2 of the 5 bytes
// "abcd\0" the next need is "cd\0".
Action send_some(std::size_t count)
{
    return {Call::send_some, "", 0, count};
}

// Needs without bytes to compare, named so that a row reads as the sequence of steps it expects.
const Expect connect{Step::connect, ""};
const Expect input{Step::input, ""};
const Expect drain{Step::drain, ""};
const Expect shut_down{Step::shut_down, ""};
const Expect reply{Step::reply, ""};
const Expect receive{Step::receive, ""};
const Expect answered{Step::answered, ""};
// Callers pass ""s literals because the bytes hold NULs, at which a plain literal's conversion
// would stop. What is sent starts after the first '=', or at the start if there is none, runs to
// the declared length and ends with one zero. So "a=b" declared as 10 gives 10 - 2 + 1 = 9 bytes:
// "b" and eight zeros.
Expect sends(std::string bytes)
{
    return {Step::send, std::move(bytes)};
}

class FlowCase : public testing::TestWithParam<Case>
{
};

// Runs the calls, checking each need; the flow's answer at the end.
TEST_P(FlowCase, GivesItsNeedsAndAnswer)
{
    const Case &c = GetParam();
    // Room for a single ticket, number 0, which is the one given to begin_flow below.
    std::uint32_t next[1];
    std::uint32_t prev[1];
    std::size_t size[1];
    Seat seat[1] = {Seat::none};
    BodyBudget budget;
    open_budget(&budget, c.cap, next, prev, size, seat);
    // Static, so it is zeroed once and not between cases.
    static char shared[REPLY_CAPACITY + 1];
    const bool responder = c.mode == FlowMode::responder;
    Flow flow;
    // strlen must not see a null method, so its length is given as 0. A cgi flow gets neither the
    // budget nor the shared buffer.
    Need need =
        begin_flow(&flow, c.method, c.method == nullptr ? 0 : std::strlen(c.method), c.length,
                   c.mode, responder ? &budget : nullptr, 0, responder ? shared : nullptr);
    // The loop reads needs[i] up to and including i == calls.size(), so a row with a need too few
    // would be read past its end. The row cgi_page has 5 calls and 6 needs.
    ASSERT_EQ(c.needs.size(), c.calls.size() + 1);
    for (std::size_t i = 0; i <= c.calls.size(); ++i) {
        SCOPED_TRACE("after call " + std::to_string(i));
        // Fatal, because the call below uses the bytes and length of this need; going on from
        // another step could write through the wrong pointer.
        ASSERT_EQ(need.step, c.needs[i].step);
        if (need.step == Step::send) {
            // Built from pointer and length, so that zeros inside and at the end of the bytes are
            // compared too.
            EXPECT_EQ(std::string(need.bytes, need.length), c.needs[i].sends);
        }
        // The last need has no call after it; the pass for it makes the check above and stops.
        if (i == c.calls.size())
            break;
        const Action &a = c.calls[i];
        switch (a.call) {
        case Call::connect_ok:
            need = connected(&flow, true);
            break;
        case Call::connect_fails:
            need = connected(&flow, false);
            break;
        case Call::input:
            // Guards the copy below: a row must not bring more input than the flow asked for.
            ASSERT_LE(a.bytes.size(), need.length);
            // While the flow is dropping input there may be no sink; the count alone is then
            // reported.
            if (need.bytes != nullptr)
                std::memcpy(need.bytes, a.bytes.data(), a.bytes.size());
            need = input_arrived(&flow, a.bytes.size());
            break;
        case Call::input_end:
            need = input_ended(&flow);
            break;
        case Call::send_all:
            need = sent(&flow, static_cast<ssize_t>(need.length), 0);
            break;
        case Call::send_some:
            need = sent(&flow, static_cast<ssize_t>(a.count), 0);
            break;
        case Call::send_error:
            // Result and errno travel together, as a failed send leaves them, so the flow never
            // has to read errno itself.
            need = sent(&flow, -1, a.error);
            break;
        case Call::shut:
            need = sending_ended(&flow);
            break;
        case Call::reply:
            need = reply_came(&flow);
            break;
        case Call::receive:
            ASSERT_LE(a.bytes.size(), need.length);
            std::memcpy(need.bytes, a.bytes.data(), a.bytes.size());
            need = received(&flow, static_cast<ssize_t>(a.bytes.size()), 0);
            break;
        case Call::receive_error:
            need = received(&flow, -1, a.error);
            break;
        case Call::room_refused:
            room_refused(&flow);
            // The refusal itself hands back no need here, so the next one is asked for.
            need = advance(&flow);
            break;
        }
    }
    EXPECT_EQ(flow.answer, c.answer);
    if (c.status != nullptr) {
        // Compares the text, not the pointers, as the row has its own literal.
        EXPECT_STREQ(flow.status, c.status);
    }
    EXPECT_EQ(flow.failure, c.failure);
    EXPECT_EQ(flow.exit_status, c.exit_status);
    // Must come before the budget check, since a flow that stopped early may still hold room until
    // it is ended.
    end_flow(&flow);
    EXPECT_EQ(budget.used, 0U) << "room left held";
}

const FlowMode cgi = FlowMode::cgi;
const FlowMode responder = FlowMode::responder;
// One less than the 65 bytes declared by body_past_the_budget; the other responder rows that
// declare a length stay far below it.
constexpr std::size_t CAP = 64;

// The two no_memory rows differ in when they fail. With a budget, 65 bytes against a cap of 64 are
// refused at the start, so the first need is already the drain. Without one, the huge length is
// refused after the connect. Both drain the input before the answer, as do the rows for a refused
// connect and for the 405 with a length.
INSTANTIATE_TEST_SUITE_P(
    Flow, FlowCase,
    testing::Values(
        // The page path, and its payload choice.
        Case{"cgi_page",
             "POST",
             "7",
             cgi,
             0,
             {act(Call::connect_ok), act(Call::input, "a=b&c=d"), act(Call::send_all),
              act(Call::shut), act(Call::receive, "stored")},
             {connect, input, sends("b&c=d\0"s), shut_down, receive, answered},
             Answer::ok,
             nullptr,
             Failure::none,
             0},
        Case{"responder_page_waits_for_its_reply",
             "POST",
             "7",
             responder,
             CAP,
             {act(Call::connect_ok), act(Call::input, "novalue"), act(Call::send_all),
              act(Call::shut), act(Call::reply), act(Call::receive, "see http")},
             {connect, input, sends("novalue\0"s), shut_down, reply, receive, answered},
             Answer::redirect,
             nullptr,
             Failure::none,
             0},
        // A short body: the rest stays zero, and the sending follows the declared length.
        Case{"short_body_sends_zeros",
             "POST",
             "10",
             cgi,
             0,
             {act(Call::connect_ok), act(Call::input, "a=b"), act(Call::input_end),
              act(Call::send_all), act(Call::shut), act(Call::receive, "ok")},
             {connect, input, input, sends("b\0\0\0\0\0\0\0\0"s), shut_down, receive, answered},
             Answer::ok,
             nullptr,
             Failure::none,
             0},
        Case{"partial_sends_go_on",
             "POST",
             "5",
             cgi,
             0,
             {act(Call::connect_ok), act(Call::input, "=abcd"), send_some(2),
              act(Call::send_error, "", EINTR), act(Call::send_all), act(Call::shut),
              act(Call::receive, "x")},
             {connect, input, sends("abcd\0"s), sends("cd\0"s), sends("cd\0"s), shut_down, receive,
              answered},
             Answer::ok,
             nullptr,
             Failure::none,
             0},
        // The checks, and their drains before the fatal page.
        Case{"head_405_drains_its_length",
             "HEAD",
             "3",
             cgi,
             0,
             {act(Call::input, "abc")},
             {drain, answered},
             Answer::status_header,
             "405 Method Not Allowed",
             Failure::none,
             1},
        Case{"post_lower_case_405_without_length",
             "post",
             nullptr,
             cgi,
             0,
             {},
             {answered},
             Answer::status_page,
             "405 Method Not Allowed",
             Failure::none,
             1},
        Case{"cgi_400_drops_what_has_come",
             "POST",
             "abc",
             cgi,
             0,
             {act(Call::input_end)},
             {{Step::drop_queued, ""}, answered},
             Answer::status_page,
             "400 Bad Request",
             Failure::none,
             1},
        Case{"responder_400_drains_to_the_end",
             "POST",
             nullptr,
             responder,
             CAP,
             {act(Call::input, "a=b"), act(Call::input_end)},
             {drain, drain, answered},
             Answer::status_page,
             "400 Bad Request",
             Failure::none,
             1},
        // The 500s and why.
        Case{"connect_refused",
             "POST",
             "2",
             cgi,
             0,
             {act(Call::connect_fails), act(Call::input, "ab")},
             {connect, drain, answered},
             Answer::status_page,
             "500 Internal Server Error",
             Failure::unreachable,
             1},
        Case{"responder_connect_fails_at_the_send",
             "POST",
             "2",
             responder,
             CAP,
             {act(Call::connect_ok), act(Call::input, "ab"),
              act(Call::send_error, "", ECONNREFUSED)},
             {connect, input, sends("ab\0"s), answered},
             Answer::status_page,
             "500 Internal Server Error",
             Failure::unreachable,
             1},
        Case{"reset_at_the_send",
             "POST",
             "2",
             cgi,
             0,
             {act(Call::connect_ok), act(Call::input, "ab"), act(Call::send_error, "", EPIPE),
              act(Call::shut), act(Call::receive, "")},
             {connect, input, sends("ab\0"s), shut_down, receive, answered},
             Answer::status_page,
             "500 Internal Server Error",
             Failure::reset,
             0},
        Case{"reset_at_the_receive",
             "POST",
             "2",
             cgi,
             0,
             {act(Call::connect_ok), act(Call::input, "ab"), act(Call::send_all), act(Call::shut),
              act(Call::receive_error, "", ECONNRESET)},
             {connect, input, sends("ab\0"s), shut_down, receive, answered},
             Answer::status_page,
             "500 Internal Server Error",
             Failure::reset,
             0},
        Case{"closed_without_a_reply",
             "POST",
             "2",
             responder,
             CAP,
             {act(Call::connect_ok), act(Call::input, "ab"), act(Call::send_all), act(Call::shut),
              act(Call::reply), act(Call::receive, "")},
             {connect, input, sends("ab\0"s), shut_down, reply, receive, answered},
             Answer::status_page,
             "500 Internal Server Error",
             Failure::no_reply,
             0},
        Case{"nothing_there_yet_waits_again",
             "POST",
             "2",
             responder,
             CAP,
             {act(Call::connect_ok), act(Call::input, "ab"), act(Call::send_all), act(Call::shut),
              act(Call::reply), act(Call::receive_error, "", EAGAIN), act(Call::reply),
              act(Call::receive, "late")},
             {connect, input, sends("ab\0"s), shut_down, reply, receive, reply, receive, answered},
             Answer::ok,
             nullptr,
             Failure::none,
             0},
        Case{"body_past_the_budget",
             "POST",
             "65",
             responder,
             CAP,
             {act(Call::input, std::string(65, 'x'))},
             {drain, answered},
             Answer::status_page,
             "500 Internal Server Error",
             Failure::no_memory,
             1},
        Case{"body_buffer_refused",
             "POST",
             "9223372036854775807",
             cgi,
             0,
             {act(Call::connect_ok), act(Call::input_end)},
             {connect, drain, answered},
             Answer::status_page,
             "500 Internal Server Error",
             Failure::no_memory,
             1}),
    [](const testing::TestParamInfo<Case> &row) { return row.param.name; });

// A budget of 10 bytes for two tickets, and the responder's one reply buffer.
class FlowRoom : public testing::Test
{
  protected:
    // GoogleTest makes a new fixture for each test, so both start with an empty budget and unused
    // seats.
    void SetUp() override
    {
        open_budget(&budget, 10, next, prev, size, seat);
    }
    // Indexed by ticket, so the tests may use tickets 0 and 1 alone. The arrays live in the
    // fixture beside the budget and last as long as it does.
    std::uint32_t next[2] = {};
    std::uint32_t prev[2] = {};
    std::size_t size[2] = {};
    Seat seat[2] = {Seat::none, Seat::none};
    BodyBudget budget{};
    // Handed to all flows of a test at once, which works here because none of them gets as far as
    // receiving.
    char shared[REPLY_CAPACITY + 1] = {};
};

// The budget's room: a body that does not fit waits before any connect; room given back by a
// body's send admits it, long before the first request's reply; a refused room is the 500.
TEST_F(FlowRoom, TheSendGivesTheRoomBack)
{
    Flow first;
    Flow second;
    ASSERT_EQ(begin_flow(&first, "POST", 4, "8", FlowMode::responder, &budget, 0, shared).step,
              Step::connect);
    // 8 of the 10 bytes are taken, and another 8 would make 16, so this request has to wait.
    ASSERT_EQ(begin_flow(&second, "POST", 4, "8", FlowMode::responder, &budget, 1, shared).step,
              Step::room);
    const Need intake = connected(&first, true);
    // Stops the test before the copy, which needs the input step's buffer.
    ASSERT_EQ(intake.step, Step::input);
    std::memcpy(intake.bytes, "k=value!", 8);
    ASSERT_EQ(input_arrived(&first, 8).step, Step::send);
    EXPECT_EQ(advance(&second).step, Step::room) << "room while the first body is held";
    // "k=value!" is sent from after its '=': 6 bytes and the closing zero make 7, so this send is
    // complete and the flow moves on.
    ASSERT_EQ(sent(&first, 7, 0).step, Step::shut_down);
    // Gives the ticket it let in, here the second request's; that flow learns of it through the
    // advance that follows.
    EXPECT_EQ(admit_next(&budget), 1U);
    EXPECT_EQ(advance(&second).step, Step::connect) << "room once the first body is sent";
    ASSERT_EQ(sending_ended(&first).step, Step::reply);

    Flow third;
    // Ticket 0 can be used again although the first flow has not ended, because its room went back
    // with the send. The second now holds 8, and 5 more would make 13, past the cap of 10.
    ASSERT_EQ(begin_flow(&third, "POST", 4, "5", FlowMode::responder, &budget, 0, shared).step,
              Step::room);
    room_refused(&third);
    EXPECT_EQ(third.failure, Failure::no_memory);
    EXPECT_EQ(budget.waiting, 0U) << "the refused request left the queue";
    // The failure is set at once, but the request's input has still to be drained before the
    // answer is given.
    EXPECT_EQ(advance(&third).step, Step::drain);
    EXPECT_EQ(input_ended(&third).step, Step::answered);
    end_flow(&first);
    end_flow(&second);
    end_flow(&third);
    EXPECT_EQ(budget.used, 0U);
}

// The input may end while the body waits for room (a STDIN of no content): once room comes
// the flow connects and sends what arrived, the zero-filled body, without waiting for input.
TEST_F(FlowRoom, AnInputEndedWhileWaitingIsNotWaitedFor)
{
    Flow first;
    Flow second;
    ASSERT_EQ(begin_flow(&first, "POST", 4, "8", FlowMode::responder, &budget, 0, shared).step,
              Step::connect);
    // 8 and 4 make 12, past the cap of 10, so a small body waits as well.
    ASSERT_EQ(begin_flow(&second, "POST", 4, "4", FlowMode::responder, &budget, 1, shared).step,
              Step::room);
    // The end of the input does not take the request out of the queue; the flow has to remember it
    // until room comes.
    EXPECT_EQ(input_ended(&second).step, Step::room);
    // Ending a flow that never got past its connect step gives back its 8 bytes too, which is what
    // lets the second in.
    end_flow(&first);
    EXPECT_EQ(admit_next(&budget), 1U);
    ASSERT_EQ(advance(&second).step, Step::connect);
    const Need need = connected(&second, true);
    ASSERT_EQ(need.step, Step::send) << "the flow waits for input that has ended";
    // Four declared bytes, none of which arrived, and the closing zero; with no '=' in them the
    // body is sent from its start.
    EXPECT_EQ(std::string(need.bytes, need.length), std::string(5, '\0'));
    end_flow(&second);
    EXPECT_EQ(budget.used, 0U);
}

} // namespace
