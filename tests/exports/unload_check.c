/* Loads liborvel_api.so with dlopen, unloads it with dlclose and checks that
 * it is gone: dlopen with RTLD_NOLOAD must then find no loaded copy. With
 * --session, a handle first opens the first instrument of the virtual bench,
 * closes it and is freed, so that the handle's threads and the library's
 * static state are through before the unload.
 *
 * A library that exports STB_GNU_UNIQUE symbols stays loaded for the life of
 * the process, unless another library loaded before it defines the same
 * symbols: the plain run, in a process with no other C++ library of ours,
 * shows that; the session run (on the virtual bench, whose library is
 * preloaded) shows the rest.
 *
 * usage: unload_check LIBRARY [--session] */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "orvel_api.h"

typedef ihwapi_err_code_t (*create_fn)(void**, orvelapi_model_t);
typedef ihwapi_err_code_t (*handle_fn)(void*);

static int check(const char* what, ihwapi_err_code_t rc) {
    if (rc == OK) return 1;
    fprintf(stderr, "unload_check: %s returned %d\n", what, (int)rc);
    return 0;
}

/* Open, close and free a handle of the library; 1 when all succeeded. */
static int run_session(void* library) {
    create_fn create = (create_fn)dlsym(library, "orvelapi_create_new_handle");
    handle_fn open_first = (handle_fn)dlsym(library, "orvelapi_device_open_first");
    handle_fn close = (handle_fn)dlsym(library, "orvelapi_device_close");
    handle_fn free_handle = (handle_fn)dlsym(library, "orvelapi_free");
    if (!create || !open_first || !close || !free_handle) {
        fprintf(stderr, "unload_check: an exported function is missing\n");
        return 0;
    }
    void* handle = NULL;
    if (!check("orvelapi_create_new_handle", create(&handle, ORVEL_L))) return 0;
    const int session =
        check("orvelapi_device_open_first", open_first(handle)) && check("orvelapi_device_close", close(handle));
    /* The free joins the close and every other thread of the handle. */
    return check("orvelapi_free", free_handle(handle)) && session;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--session") != 0)) {
        fprintf(stderr, "usage: unload_check LIBRARY [--session]\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "unload_check: dlopen %s: %s\n", argv[1], dlerror());
        return 1;
    }
    if (argc == 3 && !run_session(library)) return 1;
    if (dlclose(library) != 0) {
        fprintf(stderr, "unload_check: dlclose: %s\n", dlerror());
        return 1;
    }
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
        fprintf(stderr, "unload_check: %s is still loaded after dlclose\n", argv[1]);
        return 1;
    }
    printf("unload_check: %s unloaded\n", argv[1]);
    return 0;
}
