// The head of a preview, the lines a sysop reads first: the verdict, the steps that would
// run, the problems (each kind once, with its count and its first files), the room each
// filesystem needs and has free, what a backup keeps, and the warnings counted by kind.
// It is built from the checks' findings and the room they counted, and fits in
// kHeadLines lines on any installation: a kind with many findings is one line, and each
// part has its share of lines, the rest counted in a last line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/report.h"
#include "driver/room.h"

namespace virelo {

inline constexpr std::size_t kHeadLines = 30;
// The filesystems the head shows; the details show them all when there are more.
inline constexpr std::size_t kHeadRoomLines = 4;

struct PreviewHead {
  std::string verdict;
  std::vector<std::string> plan;       // the steps that would run, or what goes back
  std::vector<Finding> problems;
  std::vector<SpaceReport> room;
  std::string backup;                  // what --backup DIR keeps; "" without it
  std::vector<Finding> warnings;
};

// "The upgrade can run.", "The upgrade cannot run: 3 problems." or, with nothing to do
// (`nothing` not null) and the run's exit code 0, *nothing. A run that the checks let go
// on but that would stop (`code` not 0) says so with its exit code.
std::string VerdictText(const char* run, int code, std::size_t problems, const std::string* nothing);

// The problems a verdict counts: one per finding, a line that tells many files at once
// (one directory denies them) one for each of them.
std::size_t ProblemCount(const std::vector<Finding>& problems);

// The findings told by kind, in the order each kind is first found, in at most `budget`
// lines, each indented by two blanks: a kind of few findings by their own lines and
// their advice, one of more as one line with its count and its first files.
std::vector<std::string> KindLines(const std::vector<Finding>& findings, std::size_t budget);

// One filesystem's room: what the run needs there at the step that needs the most, and
// what is free.
std::string RoomText(const SpaceReport& r);

// The head's lines.
std::vector<std::string> HeadLines(const PreviewHead& head);

}  // namespace virelo
