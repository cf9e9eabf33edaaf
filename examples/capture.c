/* Opens the first instrument, captures with a rising-edge trigger on
 * channel 0, prints the trigger position and the first transitions of a few
 * channels. Run it against the virtual instrument with
 *     build/tools/orvel-virtual build/examples/capture_example
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "orvel_api.h"

/* 1500 ms becomes {1, 500000000}, keeping tv_nsec below one second as nanosleep requires. */
static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* The text starts empty so the message stays well formed without a handle; returning 1 lets
   callers return its result directly. */
static int failed(const char* what, ihwapi_err_code_t code, void* handle) {
    char text[256] = "";
    if (handle) orvelapi_get_last_error_text(handle, text, sizeof text);
    fprintf(stderr, "%s failed: %d %s\n", what, (int)code, text);
    return 1;
}

int main(void) {
    void* handle = NULL;
    ihwapi_err_code_t rc = orvelapi_create_new_handle(&handle, ORVEL_L);
    if (rc != OK) return failed("create handle", rc, NULL);
    if ((rc = orvelapi_device_open_first(handle)) != OK) {
        failed("open", rc, handle);
        orvelapi_free(handle);
        return 1;
    }

    /* Zeroing first leaves every field not set below at 0, a valid value for most enumerations
       here; timebase_src has no 0 value, so it is set explicitly. */
    orvelapi_settings_t settings;
    memset(&settings, 0, sizeof settings);
    settings.sampling_depth = 2000000;
    /* The simple-trigger launch keeps max(95 % of 2'000'000, 2'000'000 - 10'000) = 1'990'000
       samples after the trigger regardless of this value. */
    settings.post_trig_depth = 1800000;
    settings.s_clk = 100000000;
    /* Six halves: 54 channels are three groups of two 9-channel halves. */
    for (int h = 0; h < 6; ++h) {
        settings.thresh_capture_mv[h] = 1000;
        settings.vcc_gen_mv[h] = 3300;
    }
    settings.timebase_src = TIMEBASE_INTERNAL;
    settings.ext_trig_out_polarity = true;
    orvelapi_trigger_description_t rising = {TRG_RISING, 0}, none = {TRG_NOTRIG, -1};
    if ((rc = orvelapi_launch_new_capture_simple_trigger(handle, rising, none, settings)) != OK) {
        failed("launch", rc, handle);
        orvelapi_free(handle);
        return 1;
    }

    /* A capture that ends before its trigger never sets done, so a non-OK last error is what ends
       this loop then. */
    bool done = false;
    while (!done && (rc = orvelapi_get_last_error(handle)) == OK) {
        pause_ms(50);
        orvelapi_get_capture_done_flag(handle, &done);
    }
    bool ready = false;
    while (!ready) {
        pause_ms(10);
        orvelapi_get_ready_flag(handle, &ready);
    }
    /* Any non-OK code ends the program here, including MEMORY_BUDGET_REACHED, whose samples would
       be readable. */
    if ((rc = orvelapi_get_last_error(handle)) != OK) {
        failed("capture", rc, handle);
        orvelapi_free(handle);
        return 1;
    }

    int64_t trigger = 0;
    uint64_t total = 0, post = 0;
    orvelapi_get_trigger_position(handle, &trigger);
    orvelapi_get_available_samples(handle, &total, &post);
    printf("trigger at sample %lld, %llu samples (%llu after the trigger)\n", (long long)trigger,
           (unsigned long long)total, (unsigned long long)post);

    for (uint8_t ch = 0; ch < 4; ++ch) {
        printf("channel %u:", ch);
        /* After a reset, the first get_next gives the level at the first sample, and is_not_last
           is asked only after a read, as the interface requires. */
        orvelapi_trs_reset(handle, ch);
        bool more = true;
        for (int n = 0; n < 6 && more; ++n) {
            orvelapi_trs_t t;
            orvelapi_trs_get_next(handle, ch, &t);
            printf(" %u@%llu", t.value, (unsigned long long)t.sample_index);
            orvelapi_trs_is_not_last(handle, ch, &more);
        }
        printf("\n");
    }
    /* The close runs on the handle's threads; orvelapi_free blocks until it ends. */
    orvelapi_device_close(handle);
    orvelapi_free(handle);
    return 0;
}
