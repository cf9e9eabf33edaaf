#pragma once
// The virtual instrument's sample engine: input signals with exact ground
// truth (signal.h), the instrument's inputs during a run (scene.h), the
// encoder of each group's bridge stream (stream.h) and a stream encoded once
// and read by copying (tape.h).
//
// A bridge byte source of the virtual instrument plugs a group_stream in as
//   orvel_virtual::make_source([s](std::span<uint8_t> out) { return s->read(out); })
// with `s` a shared_ptr<group_stream>; the source calls it one read at a time.
#include "engine/scene.h"
#include "engine/signal.h"
#include "engine/stream.h"
#include "engine/tape.h"
