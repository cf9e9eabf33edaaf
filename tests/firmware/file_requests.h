#pragma once
// What the virtual instrument's file system was asked, as the firmware tests
// check it.
#include <set>
#include <string>
#include <vector>

#include "orvel_virtual/files.h"

namespace firmware_test {

// Names of the files the instrument was asked to remove, open or write.
inline std::set<std::string> touched(const std::vector<orvel_virtual::file_request>& requests) {
    std::set<std::string> names;
    for (const auto& r : requests)
        if (r.op == orvel_virtual::file_op::remove || r.op == orvel_virtual::file_op::open ||
            r.op == orvel_virtual::file_op::write)
            names.insert(r.name);
    return names;
}

}  // namespace firmware_test
