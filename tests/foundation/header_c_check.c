/* The public header must compile as C; its layout checks are static asserts. */
#include "orvel_api.h"

size_t orvel_header_c_settings_size(void) { return sizeof(orvelapi_settings_t); }
