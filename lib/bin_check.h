#ifndef QZ_LIB_BIN_CHECK_H_
#define QZ_LIB_BIN_CHECK_H_

#include <iosfwd>

// The self-check hook: lets an installer or a probe see that the executable starts,
// and how much memory a fresh process holds, without running the daemon. It runs
// before anything else at start-up and either ends the process with status 0 or
// returns without effect.
namespace Quillon::BinCheck {

// `first_argument` is the first command-line argument, nullptr when there is none.
// Exactly "--bincheck" runs bincheck(), exactly "--basemem" runs basemem() (both end
// the process); anything else returns and the daemon starts normally.
void process(const char* first_argument);

// Writes "BinCheck ok\n" to standard output and exits with status 0.
[[noreturn]] void bincheck();

// Writes our resident memory as print_vmrss does for "/proc/<pid>/status" and exits
// with status 0. When that file cannot be opened it writes nothing and still exits 0.
[[noreturn]] void basemem();

// For every line of `status` holding "VmRSS:", whitespace, decimal digits, whitespace
// and "kB" (anywhere in the line), writes "VmRSS (in KBytes): <digits>\n" to `out`.
void print_vmrss(std::istream& status, std::ostream& out);

}  // namespace Quillon::BinCheck

#endif  // QZ_LIB_BIN_CHECK_H_
