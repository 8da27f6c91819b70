// steps/update_events.cpp - "event.dat" records to the 1.12 A39 layout, into "event.new".
#include "records/event.h"
#include "steps/record_conversion.h"

namespace virelo {
namespace {

constexpr Move kEventMoves[] = {
    RecordNumber(0),  // Index
    Copy(4, 0, 1),
    String(6, 1, 40),
    Copy(47, 42, 1),
    Copy(48, 43, 2),
    Copy(50, 45, 7),
    String(57, 52, 160),
    String(218, 213, 160),
    String(379, 213, 160),  // new field, filled from the same old string as 218
    Copy(540, 375, 1),
    Copy(547, 376, 4),
    Copy(551, 380, 1),
};
static_assert(MovesFit(kEventMoves, layout::event_old::kSize, layout::event::kSize));

const RecordConversion kConversion{
    "event.dat", layout::event_old::kSize, layout::event::kSize,
    kEventMoves, "UNABLE TO OPEN DATA FILE", "UNABLE TO CREATE EVENT.NEW"};

}  // namespace

bool UpdateEvents(Step& step) {
  return RunRecordConversion(step, "Updating Event records to 1.12 : ", kConversion,
                             "File not found");
}

void DeclareEvents(const Installation& inst, Declarer& d) {
  DeclareRecordFile(inst, d, kConversion);
}

}  // namespace virelo
