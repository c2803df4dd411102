// The cost floor: a CGI program that writes one fixed page and exits, built like the gateway.
#include <unistd.h>

int main()
{
    static const char page[] = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\nhello\n";
    const auto size = static_cast<ssize_t>(sizeof page - 1);
    return write(STDOUT_FILENO, page, sizeof page - 1) == size ? 0 : 1;
}
