// The worker count from GATEWAY_WORKERS, the CPU quota's arithmetic and where the CPU
// controller of a process is, over the texts of the files the kernel writes; the quota's walk
// up the cgroup folders over a tree of such files in a temporary folder.
#include "workers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

// A null text stands for an unset variable, and an expected 0 means the text was refused, since an
// accepted count is at least 1.
struct CountCase {
    const char *text;
    unsigned cpus;
    unsigned expected;
};

TEST(WorkerCount, FromTheVariable)
{
    // An explicit number ignores the CPUs (256 on 1 CPU stays 256) but must lie between 1 and 256,
    // while "auto" takes the CPU count held between 1 and MOST_WORKERS, so 0 CPUs still give 1.
    // The match is exact: a blank, sign, suffix or other letter case is refused, and so is a
    // number too long for any integer type, which must not wrap into range.
    const CountCase cases[] = {
        {nullptr, 8, 1}, {"1", 8, 1},     {"4", 8, 4},    {"256", 1, 256},
        {"auto", 3, 3},  {"auto", 1, 1},  {"auto", 0, 1}, {"auto", 1000, MOST_WORKERS},
        {"0", 8, 0},     {"257", 8, 0},   {"", 8, 0},     {" 4", 8, 0},
        {"4 ", 8, 0},    {"+4", 8, 0},    {"-1", 8, 0},   {"four", 8, 0},
        {"AUTO", 8, 0},  {"auto ", 8, 0}, {"4k", 8, 0},   {"99999999999999999999999", 8, 0},
    };
    // The unset case is printed by name because streaming a null char pointer is undefined.
    for (const CountCase &c : cases)
        EXPECT_EQ(worker_count(c.text, c.cpus), c.expected)
            << "'" << (c.text == nullptr ? "(unset)" : c.text) << "' on " << c.cpus << " CPUs";
}

TEST(CpuQuota, CpuMaxRoundsUp)
{
    // The text is quota, one blank, period, with an optional line end. 150000 / 100000 is 1.5 and
    // gives 2, and half a CPU gives 1, so a real quota does not round down to 0, which means no
    // limit. Malformed texts, a zero period and a zero quota also give 0.
    const std::pair<const char *, unsigned> cases[] = {
        {"200000 100000\n", 2}, {"150000 100000\n", 2}, {"50000 100000\n", 1}, {"100000 100000", 1},
        {"max 100000\n", 0},    {"100000 0\n", 0},      {"0 100000\n", 0},     {"", 0},
        {"200000\n", 0},        {"200000  100000", 0},  {"-1 100000", 0},
    };
    for (const auto &[text, cpus] : cases)
        EXPECT_EQ(cpus_of_cpu_max(text), cpus) << "'" << text << "'";
}

TEST(CpuQuota, CfsQuotaOverPeriod)
{
    // Quota and period arrive as separate texts here, and -1 is how cgroup v1 writes "no quota".
    // 250000 / 100000 is 2.5 and gives 3; 400000000 / 1000 would be 400000 and is held to 256.
    struct {
        const char *quota;
        const char *period;
        unsigned cpus;
    } cases[] = {
        {"200000\n", "100000\n", 2}, {"250000\n", "100000\n", 3}, {"-1\n", "100000\n", 0},
        {"100000", "0", 0},          {"junk", "100000", 0},       {"400000000", "1000", 256},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cpus_of_cfs(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

// mount_length is how much of folder is the mount point: 18 for "/sys/fs/cgroup/cpu", whatever
// follows it. The last three fields count only when found is true.
struct CgroupCase {
    const char *name;
    const char *mountinfo;
    const char *cgroups;
    bool found;
    bool v2;
    const char *folder;
    std::size_t mount_length;
};

TEST(CpuCgroup, FoundFromMountinfoAndCgroupFiles)
{
    // The folder is the mount point plus the process's cgroup path with the mount's own root taken
    // off: root /kubepods and path /kubepods/pod1/c2 leave /pod1/c2. The root must match whole
    // path components, so /kubepodsx/c is not below /kubepods and the mount point itself is the
    // answer.
    const CgroupCase cases[] = {
        {"v1 cpu alone",
         "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
         "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
         "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
         "2:cpuacct:/\n1:cpu:/app/one\n0::/\n", true, false, "/sys/fs/cgroup/cpu/app/one", 18},
        {"v1 cpu,cpuacct with optional fields",
         "25 21 0:22 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup "
         "rw,cpu,cpuacct\n",
         "4:cpu,cpuacct:/system.slice/x.service\n", true, false,
         "/sys/fs/cgroup/cpu,cpuacct/system.slice/x.service", 26},
        {"v2", "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
         "0::/system.slice/cgi-gateway.service\n", true, true,
         "/sys/fs/cgroup/system.slice/cgi-gateway.service", 14},
        {"v2 at its root", "30 24 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/\n", true,
         true, "/sys/fs/cgroup", 14},
        // A container that sees its own cgroup mounted as the hierarchy's root.
        {"v1 mounted at the cgroup itself",
         "700 690 0:33 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
         "3:cpu:/docker/abc\n", true, false, "/sys/fs/cgroup/cpu", 18},
        {"v1 below a mounted cgroup",
         "700 690 0:33 /kubepods /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
         "3:cpu:/kubepods/pod1/c2\n", true, false, "/sys/fs/cgroup/cpu/pod1/c2", 18},
        {"path outside the mount's root",
         "700 690 0:33 /kubepods /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
         "3:cpu:/kubepodsx/c\n", true, false, "/sys/fs/cgroup/cpu", 18},
        // Hybrid: the CPU controller is on v1; the unified hierarchy has none.
        {"hybrid",
         "29 24 0:25 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
         "33 24 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
         "0::/user.slice\n5:cpu,cpuacct:/user.slice\n", true, false,
         "/sys/fs/cgroup/cpu,cpuacct/user.slice", 26},
        {"cpuacct is not cpu",
         "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n", "2:cpuacct:/a\n",
         false, false, "", 0},
        {"no cgroup mounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n", false, false, "",
         0},
    };
    for (const CgroupCase &c : cases) {
        const CpuCgroup found = find_cpu_cgroup(c.mountinfo, c.cgroups);
        EXPECT_EQ(found.found, c.found) << c.name;
        // Without a cgroup on both sides the other fields have nothing to compare; a mismatch in
        // found has been reported just above.
        if (!c.found || !found.found)
            continue;
        EXPECT_EQ(found.v2, c.v2) << c.name;
        EXPECT_STREQ(found.folder, c.folder) << c.name;
        EXPECT_EQ(found.mount_length, c.mount_length) << c.name;
    }
}

// A folder tree standing in for a cgroup hierarchy; removed at the end.
class QuotaTree : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/cgroup-tree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/a/b").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        std::filesystem::remove_all(root_, ignored);
    }
    // Replaces a file that is already there, and the temporary stream closes at the end of the
    // statement, so the text is on disk before the quota is read.
    void put(const std::string &name, const std::string &text)
    {
        std::ofstream(root_ + "/" + name) << text;
    }
    // Builds by hand the result find_cpu_cgroup would give, with the temporary folder as mount
    // point: for "/a/b" the folder is four characters longer than mount_length.
    CpuCgroup at(const std::string &below, bool v2)
    {
        // The zeroed struct matters: std::string::copy adds no terminator, so the zero after the
        // copied text ends the path.
        CpuCgroup cgroup{};
        cgroup.found = true;
        cgroup.v2 = v2;
        const std::string folder = root_ + below;
        folder.copy(cgroup.folder, sizeof cgroup.folder - 1);
        cgroup.mount_length = root_.size();
        return cgroup;
    }
    std::string root_;
};

// The lowest quota on the way up counts, wherever it is set.
TEST_F(QuotaTree, V2LowestOnTheWayUp)
{
    // "max" sets no limit at its own level and does not stop the walk, so the 2 CPUs of the middle
    // folder decide until the leaf is given 1.
    put("cpu.max", "max 100000\n");
    put("a/cpu.max", "200000 100000\n");
    put("a/b/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroup_cpu_limit(at("/a/b", true)), 2U);
    put("a/b/cpu.max", "100000 100000\n");
    EXPECT_EQ(cgroup_cpu_limit(at("/a/b", true)), 1U);
    EXPECT_EQ(cgroup_cpu_limit(at("", true)), 0U) << "the root sets no quota";
}

TEST_F(QuotaTree, V1LowestOnTheWayUp)
{
    // The lowest quota sits in the mount point itself, 1.5 CPUs rounded up to 2 against 3 in "a",
    // so the walk must include that last folder.
    put("a/b/cpu.cfs_quota_us", "-1\n");
    put("a/b/cpu.cfs_period_us", "100000\n");
    put("a/cpu.cfs_quota_us", "300000\n");
    put("a/cpu.cfs_period_us", "100000\n");
    put("cpu.cfs_quota_us", "150000\n");
    put("cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cgroup_cpu_limit(at("/a/b", false)), 2U);
    EXPECT_EQ(cgroup_cpu_limit(at("/a", false)), 2U);
}

TEST_F(QuotaTree, NoFilesNoLimit)
{
    // The folders exist but hold no quota files; a missing file counts as no limit at that level,
    // for both versions.
    EXPECT_EQ(cgroup_cpu_limit(at("/a/b", true)), 0U);
    EXPECT_EQ(cgroup_cpu_limit(at("/a/b", false)), 0U);
}

} // namespace
