// SPDX-License-Identifier: MIT
// Loads the library, switches its runner on, unloads the library while the application
// object lives, then destroys the application object: Qt must not call into the code
// that went with the library.
//   runner_unload <library file>
// Exits 0 when the application object was destroyed, 2 when the library could not be
// used, 4 when it stayed loaded (nothing to check); a crash otherwise.

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <dlfcn.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: runner_unload <library file>\n");
        return 2;
    }
    auto *app = new QCoreApplication(argc, argv);
    void *library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("dlopen: %s\n", ::dlerror());
        return 2;
    }
    // OrvIPCBlockRunner::init(), by its Itanium name: linking it would keep the library loaded
    auto init = reinterpret_cast<void (*)()>(::dlsym(library, "_ZN17OrvIPCBlockRunner4initEv"));
    if (!init) {
        std::printf("dlsym: %s\n", ::dlerror());
        return 2;
    }
    init();
    ::dlclose(library);
    if (::dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
        std::printf("the library stayed loaded\n");
        return 4;
    }
    delete app;
    std::printf("application destroyed\n");
    std::fflush(stdout);
    return 0;
}
