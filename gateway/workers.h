// Worker count: how many processes the responder runs, from GATEWAY_WORKERS and, for "auto",
// from the CPUs this process may run on (its affinity mask, further limited by its cgroup's CPU
// quota). Owns the parsing of the variable and of the cgroup files; reads them only at start.
#pragma once

#include <cstddef>

// The most workers a responder runs, whatever the variable or the machine says.
inline constexpr unsigned MOST_WORKERS = 256;

// The worker count that `text` asks for (the variable's value, nullptr when unset) on a process
// that may use `cpus` CPUs: unset or "1" is one process, a number from 1 to MOST_WORKERS that
// many, "auto" the CPUs (at most MOST_WORKERS); 0 for anything else.
unsigned worker_count(const char *text, unsigned cpus);

// The CPUs a CFS quota allows, rounded up, from cgroup v2's cpu.max ("QUOTA PERIOD" or
// "max PERIOD") or v1's cpu.cfs_quota_us and cpu.cfs_period_us (-1: no quota); 0 when the text
// sets no limit or cannot be read.
unsigned cpus_of_cpu_max(const char *text);
unsigned cpus_of_cfs(const char *quota, const char *period);

// Where this process's CPU controller is: the cgroup's folder in the file system and the
// controller's mount point (its quota is the lowest of the folder's and its parents' up to
// there), found from /proc/self/mountinfo and /proc/self/cgroup. A v1 "cpu" controller is
// taken before the unified hierarchy, which then holds no CPU controller.
struct CpuCgroup {
    bool found;
    bool v2;
    char folder[512];
    std::size_t mount_length; // the mount point's length in folder
};
CpuCgroup find_cpu_cgroup(const char *mountinfo, const char *cgroups);

// The CPUs the quotas of the cgroup's folder and its parents allow, 0 when none is set.
unsigned cgroup_cpu_limit(const CpuCgroup &cgroup);

// The CPUs this process may run on: its affinity mask, further limited by its cgroup's quota.
unsigned available_cpus();

// GATEWAY_WORKERS read and checked: the worker count, or 0 after a line on standard error that
// names the bad value.
unsigned configured_workers();
