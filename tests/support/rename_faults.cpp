// Preloaded into kiv-run by tests (LD_PRELOAD) to reach the moments between its renames: the
// renames are counted from 1, and those listed in KIV_FAIL_RENAMES ("2,3") fail with EPERM,
// while one numbered KIV_SIGTERM_AT_RENAME has SIGTERM sent to the process just before it.
// Only C headers that do not declare the renames are included, so that the definitions below
// are the only declarations.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int renames = 0;

// Whether the comma-separated numbers in `variable` include `n`.
bool listed(const char* variable, int n) {
    const char* text = getenv(variable);
    while (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = strtol(text, &end, 10);
        if (end == text) return false;
        if (value == n) return true;
        text = *end == ',' ? end + 1 : end;
    }
    return false;
}

// Counts a rename; false when it is to fail.
bool proceed() {
    ++renames;
    if (listed("KIV_SIGTERM_AT_RENAME", renames)) kill(getpid(), SIGTERM);
    if (listed("KIV_FAIL_RENAMES", renames)) {
        errno = EPERM;
        return false;
    }
    return true;
}

}  // namespace

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
    using Real = int (*)(int, const char*, int, const char*, unsigned int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    return proceed() ? real(from_dir, from, to_dir, to, flags) : -1;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    using Real = int (*)(int, const char*, int, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat"));
    return proceed() ? real(from_dir, from, to_dir, to) : -1;
}

extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    return proceed() ? real(from, to) : -1;
}
