// steps/update_servers.cpp - "servers.dat" records to the 1.12 A39 layout, into
// "servers.new", each with a web root under the installation's RootPath.
#include "records/server.h"
#include "steps/record_conversion.h"

namespace virelo {
namespace {

constexpr Move kServerMoves[] = {
    Copy(0, 0, 1),
    String(1, 1, 19),
    String(21, 21, 39),
    Copy(61, 61, 1),
    Copy(62, 62, 4),
    String(66, 66, 8),  // the new field's maximum, not the old 6
    Copy(75, 73, 2),
    Copy(77, 75, 2),
    Copy(79, 77, 1),
    Copy(80, 78, 1),
    Copy(81, 79, 2),
    Copy(83, 84, 2),
    Copy(85, 86, 1),
    Copy(86, 92, 1),
    Copy(87, 81, 1),
    Copy(88, 82, 1),
    Copy(89, 83, 1),
    Copy(90, 87, 2),
    Copy(92, 89, 1),
    Copy(93, 90, 1),
    Copy(94, 91, 1),
    Copy(95, 93, 1),
    WebRoot(96, 80),  // WebRootPath
};
static_assert(MovesFit(kServerMoves, layout::server_old::kSize, layout::server::kSize));

const RecordConversion kConversion{
    "servers.dat", layout::server_old::kSize, layout::server::kSize,
    kServerMoves, "UNABLE TO OPEN DATA FILE", "UNABLE TO CREATE SERVERS.NEW"};

}  // namespace

bool UpdateServers(Step& step) {
  return RunRecordConversion(step, "Updating Server records to 1.12 : ", kConversion,
                             "File not found");
}

void DeclareServers(const Installation& inst, Declarer& d) {
  DeclareRecordFile(inst, d, kConversion);
}

}  // namespace virelo
