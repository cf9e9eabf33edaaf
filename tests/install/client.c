/* A client of an installed liborvel_api, built by the two client projects
 * beside this file: opens the first instrument listed, prints its serial
 * number and the file of the library it runs with, and checks every result
 * code on the way. Built twice by each project: with the header included as
 * "orvel_api.h" and, with ORVEL_CLIENT_DIRECTORY_FORM, as <orvel/orvel_api.h>. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef ORVEL_CLIENT_DIRECTORY_FORM
#include <orvel/orvel_api.h>
#else
#include "orvel_api.h"
#endif

static int fail(const char* what, ihwapi_err_code_t rc, void* handle) {
    char text[256] = "";
    if (handle) orvelapi_get_last_error_text(handle, text, sizeof text);
    fprintf(stderr, "%s returned %d %s\n", what, (int)rc, text);
    return 1;
}

int main(void) {
    void* handle = NULL;
    ihwapi_err_code_t rc = orvelapi_create_new_handle(&handle, ORVEL_L);
    if (rc != OK) return fail("orvelapi_create_new_handle", rc, NULL);
    uint16_t count = 0;
    if ((rc = orvelapi_create_device_list(handle)) != OK) return fail("orvelapi_create_device_list", rc, handle);
    if ((rc = orvelapi_get_devices_count(handle, &count)) != OK) return fail("orvelapi_get_devices_count", rc, handle);
    if (count == 0) return fail("orvelapi_get_devices_count: no instrument", OK, handle);
    orvelapi_descriptor_t first = {NULL, NULL};
    if ((rc = orvelapi_get_device_descriptor(handle, 0, &first)) != OK)
        return fail("orvelapi_get_device_descriptor", rc, handle);
    if ((rc = orvelapi_device_open(handle, first)) != OK) return fail("orvelapi_device_open", rc, handle);
    bool open = false;
    if ((rc = orvelapi_get_device_open_flag(handle, &open)) != OK || !open)
        return fail("orvelapi_get_device_open_flag", rc, handle);
    printf("serial %s\n", first.serial_number);

    Dl_info library;
    if (!dladdr((void*)orvelapi_device_open, &library) || !library.dli_fname)
        return fail("dladdr", UNKNOWN_ERROR, handle);
    printf("library %s\n", library.dli_fname);

    free(first.serial_number);
    free(first.description);
    if ((rc = orvelapi_device_close(handle)) != OK) return fail("orvelapi_device_close", rc, handle);
    if ((rc = orvelapi_free(handle)) != OK) return fail("orvelapi_free", rc, NULL);
    return 0;
}
