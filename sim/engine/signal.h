#pragma once
// The generators are part of the control interface: see orvel_virtual/signals.h.
#include "orvel_virtual/signals.h"
