/*
 * Replaces opendir for the whole program and fails it with ENOENT for one stored path; other paths
 * go on to the next definition found with dlsym. refuse sets or clears that path.
 */
#include "refused_opendir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>

namespace {

using opendir_fn = DIR *(*)(const char *);

// An empty string means that nothing is refused.
char g_refused[4096] = {};

opendir_fn real_opendir()
{
    static opendir_fn found = [] {
        void *next = dlsym(RTLD_NEXT, "opendir");
        if (next == nullptr) {
            std::abort();
        }
        return reinterpret_cast<opendir_fn>(next);
    }();
    return found;
}

} // namespace

namespace refused_opendir {

void refuse(const char *path)
{
    if (path == nullptr) {
        g_refused[0] = '\0';
        return;
    }
    // At most 4095 characters fit, leaving one byte for the terminator.
    if (strlen(path) >= sizeof(g_refused)) {
        std::abort();
    }
    strcpy(g_refused, path);
}

} // namespace refused_opendir

extern "C" DIR *opendir(const char *name)
{
    if (g_refused[0] != '\0' && strcmp(name, g_refused) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    return real_opendir()(name);
}
