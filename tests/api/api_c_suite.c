/* The C interface used from C: handles, flags and refusals compile and
 * behave as the header says. Returns the number of failed checks and names
 * the first in `first_failure`. */
#include <stdio.h>
#include <string.h>

#include "orvel_api.h"

/* A log callback in C: counts the lines and keeps the level of the last. */
struct log_count {
    int lines;
    int last_level;
};
static void count_line(void* user, int level, const char* line) {
    struct log_count* c = (struct log_count*)user;
    (void)line;
    c->lines++;
    c->last_level = level;
}

#define CHECK(cond)                                                                             \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            if (failures++ == 0) snprintf(first_failure, size, "line %d: %s", __LINE__, #cond); \
        }                                                                                       \
    } while (0)

int orvel_c_suite_run(char* first_failure, size_t size) {
    int failures = 0;
    void* handle = NULL;
    bool flag = false;
    uint16_t count = 99;
    orvelapi_trs_t trs;
    orvelapi_trigger_description_t rising = {TRG_RISING, 40};
    orvelapi_trigger_description_t none = {TRG_NOTRIG, -1};
    orvelapi_settings_t settings;
    struct log_count log = {0, 0};

    CHECK(orvelapi_create_new_handle(&handle, ORVEL_M) == OK);
    CHECK(handle != NULL);
    CHECK(orvelapi_set_log_callback(handle, count_line, &log) == OK);
    CHECK(orvelapi_get_ready_flag(handle, &flag) == OK && flag);
    CHECK(orvelapi_get_last_error(handle) == OK);
    CHECK(orvelapi_create_device_list(handle) == OK);
    CHECK(orvelapi_get_devices_count(handle, &count) == OK && count == 0);
    CHECK(orvelapi_device_open_first(handle) == DEVICE_NOT_FOUND);
    CHECK(orvelapi_trs_reset(handle, 35) == OK);
    CHECK(orvelapi_trs_get_next(handle, 35, &trs) == OK && trs.value == 3);
    CHECK(orvelapi_trs_is_not_last(handle, 36, &flag) == UNKNOWN_ERROR);

    memset(&settings, 0, sizeof settings);
    settings.sampling_depth = 1000;
    settings.post_trig_depth = 500;
    settings.s_clk = 1000000;
    settings.timebase_src = TIMEBASE_INTERNAL;
    CHECK(orvelapi_launch_new_capture_simple_trigger(handle, rising, none, settings) == INVALID_ARGUMENT);
    CHECK(orvelapi_get_ready_flag(handle, &flag) == OK && flag);
    /* The refused calls above each wrote an error line to the callback. */
    CHECK(log.lines >= 3 && log.last_level == ORVELAPI_LOG_ERROR);

    CHECK(orvelapi_free(handle) == OK);
    CHECK(orvelapi_free(NULL) == OK);
    return failures;
}
