#pragma once
// Process-wide list of the serial numbers of instruments in use. The status
// getter, the capture and the update add to it; nothing reads it back.
#include <string>

#include "kor_cpp/utils/unique_list.h"

namespace hw {

class keep_alive : public kor::unique_list<std::string> {
public:
    static keep_alive& instance() {
        static keep_alive list;
        return list;
    }

private:
    keep_alive() = default;
};

}  // namespace hw
