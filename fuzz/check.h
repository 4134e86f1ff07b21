#ifndef QZ_FUZZ_CHECK_H_
#define QZ_FUZZ_CHECK_H_

// A broken rule ends the fuzz run with the rule and the input that broke it.

#include <cstdio>
#include <cstdlib>

#define QZ_FUZZ_REQUIRE(condition)                                                        \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: rule broken: %s\n", __FILE__, __LINE__, #condition);  \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

#endif  // QZ_FUZZ_CHECK_H_
