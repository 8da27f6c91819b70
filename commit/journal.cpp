// Encoding and decoding the commit journal.
#include "commit/journal.h"

#include "base/crc64.h"

namespace virelo {
namespace {

constexpr std::uint32_t kJournalFormat = 1;
constexpr std::uint64_t kCrcStart = 0xFFFFFFFFFFFFFFFFULL;

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutString(std::vector<std::uint8_t>& out, const std::string& s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::vector<std::uint8_t> EncodeJournalBody(const Renames& renames) {
  std::vector<std::uint8_t> out = {'V', 'U', 'P', 'J'};
  PutU32(out, kJournalFormat);
  PutU32(out, static_cast<std::uint32_t>(renames.size()));
  for (const auto& [staged, target] : renames) {
    PutString(out, staged);
    PutString(out, target);
  }
  return out;
}

void SealJournal(std::vector<std::uint8_t>* bytes) {
  std::uint64_t crc = Crc64Update(kCrcStart, bytes->data(), static_cast<std::uint32_t>(bytes->size()));
  std::uint8_t b[8];
  StoreLE64(b, 0, crc);
  bytes->insert(bytes->end(), b, b + 8);
}

std::vector<std::uint8_t> EncodeJournal(const Renames& renames) {
  std::vector<std::uint8_t> out = EncodeJournalBody(renames);
  SealJournal(&out);
  return out;
}

bool DecodeJournal(ConstBytes in, Renames* renames) {
  if (in.size() < 20) return false;
  std::size_t body = in.size() - 8;
  if (Crc64Update(kCrcStart, in.data(), static_cast<std::uint32_t>(body)) != LoadLE64(in, body))
    return false;
  if (in[0] != 'V' || in[1] != 'U' || in[2] != 'P' || in[3] != 'J') return false;
  if (LoadLE32(in, 4) != kJournalFormat) return false;
  std::uint32_t count = LoadLE32(in, 8);
  std::size_t at = 12;
  auto take = [&](std::string* s) {
    if (at + 4 > body) return false;
    std::uint32_t n = LoadLE32(in, at);
    at += 4;
    if (n > body - at) return false;
    s->assign(reinterpret_cast<const char*>(in.data() + at), n);
    at += n;
    return true;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string staged, target;
    if (!take(&staged) || !take(&target)) return false;
    renames->emplace_back(std::move(staged), std::move(target));
  }
  return at == body;
}

}  // namespace virelo
