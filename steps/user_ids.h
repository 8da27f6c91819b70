// The UserId of every whole record of "users.dat" (old layout), in record order: read
// once, so that looking up a user by record number costs no file access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "steps/step.h"

namespace virelo {

enum class UserIdsResult { kRead, kNotFound, kFailed };

// Reads the ids. On kFailed the failure is set; on kNotFound `ids` is empty and the
// failure says that the file is missing. With
// `retry`, an open that is denied access is tried again, as the retrying open does.
UserIdsResult ReadUserIds(const Step& step, bool retry, std::vector<std::int32_t>* ids,
                          Failure* failure);

}  // namespace virelo
