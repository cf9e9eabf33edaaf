/*
 * Instantiates the stream parser with a std::function callback, once.
 */
#include "hw/orvel/internal/buffer_parser.h"

namespace orvel {

// The header's extern declaration makes includers link to this copy.
template class buffer_parser<record_callback>;

}  // namespace orvel
