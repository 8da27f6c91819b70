// Whether a run log agrees with the installation it lies in: each record begins at the
// version the one before it ended at, the last ends at the version in virelo.dat, and
// every file the upgrades since the last restore list as replaced or created holds, as
// last listed, the size and CRC-64 the log gives it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tests/test_util.h"

namespace virelo::test {

// `read` gives a file's bytes under the installation's root, or nothing when it is
// missing. "" when the log agrees; else what disagrees.
std::string RunLogDisagreement(std::string_view log,
                               const std::function<std::optional<Bytes>(const std::string&)>& read);
// The same for the installation on the disk in `root`.
std::string RunLogDisagreementIn(const std::string& root);

}  // namespace virelo::test
