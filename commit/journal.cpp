// Encoding and decoding the commit journal.
#include "commit/journal.h"

#include "base/crc64.h"

namespace virelo {
namespace {

// Turns lists of renames and removals into one sealed run of bytes, and back. The encoders append
// little-endian numbers and length-prefixed strings, and the checksum goes on last because it
// covers everything before it. The decoders check the checksum, the magic and the format before
// they believe any length, and then require the fields to end exactly where the checksum starts.
// The size functions repeat the layout as arithmetic, so a change to a format must be made in its
// encoder, its decoder and its size function together.
constexpr std::uint32_t kJournalFormat = 1;
constexpr std::uint32_t kRestoreFormat = 2;
constexpr std::uint32_t kStagedLink = 1;
constexpr std::uint64_t kCrcStart = 0xFFFFFFFFFFFFFFFFULL;

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The low byte goes first, as LoadLE32 expects: 0x0102 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutString(std::vector<std::uint8_t>& out, const std::string& s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads the strings and numbers of a journal's body, never past its end.
class BodyReader {
 public:
  // The caller must pass at <= end. Both readers keep it so, and their unsigned subtractions
  // depend on it.
  BodyReader(ConstBytes in, std::size_t at, std::size_t end) : in_(in), at_(at), end_(end) {}
  bool U32(std::uint32_t* v) {
    if (end_ - at_ < 4) return false;
    *v = LoadLE32(in_, at_);
    at_ += 4;
    return true;
  }
  bool String(std::string* s) {
    std::uint32_t n = 0;
    // Comparing the length with what is left, and not at_ + n with end_, keeps a huge length from
    // wrapping past the test.
    if (!U32(&n) || n > end_ - at_) return false;
    s->assign(reinterpret_cast<const char*>(in_.data() + at_), n);
    at_ += n;
    return true;
  }
  bool AtEnd() const { return at_ == end_; }

 private:
  ConstBytes in_;
  std::size_t at_;
  std::size_t end_;
};

// The body's length when `in` is whole (its checksum matches) and begins with the
// journal's magic and `format`; else 0.
std::size_t SealedBody(ConstBytes in, std::uint32_t format) {
  // Twenty bytes are the magic, the format, one uint32 and the checksum: 4 + 4 + 4 + 8. A body
  // that passes is therefore at least 12 long, which leaves 0 free to mean failure.
  if (in.size() < 20) return 0;
  std::size_t body = in.size() - 8;
  if (Crc64Update(kCrcStart, in.data(), static_cast<std::uint32_t>(body)) != LoadLE64(in, body))
    return 0;
  if (in[0] != 'V' || in[1] != 'U' || in[2] != 'P' || in[3] != 'J') return 0;
  if (LoadLE32(in, 4) != format) return 0;
  return body;
}

}  // namespace

std::vector<std::uint8_t> EncodeRestoreJournal(const RestoreJournal& journal) {
  std::vector<std::uint8_t> out = {'V', 'U', 'P', 'J'};
  PutU32(out, kRestoreFormat);
  PutString(out, journal.backup_dir);
  PutU32(out, static_cast<std::uint32_t>(journal.renames.size()));
  for (const RestoreJournal::Rename& r : journal.renames) {
    PutString(out, r.staged);
    PutString(out, r.target);
    PutU32(out, r.link ? kStagedLink : 0);
  }
  PutU32(out, static_cast<std::uint32_t>(journal.removals.size()));
  for (const std::string& path : journal.removals) PutString(out, path);
  SealJournal(&out);
  return out;
}

// Says nothing about the fields inside: a journal that passes here can still fail
// DecodeRestoreJournal.
bool IsRestoreJournal(ConstBytes in) { return SealedBody(in, kRestoreFormat) != 0; }

bool DecodeRestoreJournal(ConstBytes in, RestoreJournal* journal) {
  std::size_t body = SealedBody(in, kRestoreFormat);
  if (body == 0) return false;
  BodyReader read(in, 8, body);
  // Decoded into a local, so a failure at any field leaves the caller's journal as it was.
  RestoreJournal j;
  std::uint32_t count = 0;
  if (!read.String(&j.backup_dir) || !read.U32(&count)) return false;
  // The count is not used to reserve memory; one that is too large fails at the first read past
  // the body.
  for (std::uint32_t i = 0; i < count; ++i) {
    RestoreJournal::Rename r;
    std::uint32_t flags = 0;
    // A flag bit other than the link bit refuses the whole journal: flags of 2 leave 2 after the
    // mask.
    if (!read.String(&r.staged) || !read.String(&r.target) || !read.U32(&flags) ||
        (flags & ~kStagedLink) != 0)
      return false;
    r.link = (flags & kStagedLink) != 0;
    j.renames.push_back(std::move(r));
  }
  if (!read.U32(&count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string path;
    if (!read.String(&path)) return false;
    j.removals.push_back(std::move(path));
  }
  if (!read.AtEnd()) return false;
  *journal = std::move(j);
  return true;
}

// The magic and format number before a journal's body, and its checksum after it.
constexpr std::size_t kJournalFrame = 8 + 8;

// One rename of "users.new" to "users.dat" takes 16 + 4 for the frame and count, then 4 + 9 + 4 +
// 9, which is 46 bytes.
std::size_t EncodedJournalSize(const Renames& renames) {
  std::size_t n = kJournalFrame + 4;
  for (const auto& [staged, target] : renames) n += 4 + staged.size() + 4 + target.size();
  return n;
}

std::size_t EncodedRestoreJournalSize(const RestoreJournal& journal) {
  // After the frame come the directory's length and bytes, then the two counts. With "bk" and
  // empty lists that is 16 + 4 + 2 + 4 + 4 = 30.
  std::size_t n = kJournalFrame + 4 + journal.backup_dir.size() + 4 + 4;
  for (const RestoreJournal::Rename& r : journal.renames)
    n += 4 + r.staged.size() + 4 + r.target.size() + 4;
  for (const std::string& path : journal.removals) n += 4 + path.size();
  return n;
}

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

// Call it once, after the last field. A second call would leave the first checksum inside the body
// as eight bytes too many, and the decoders refuse leftovers.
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

// Entries are appended as they are read, so pass an empty vector and do not use it after a false
// return.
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
    // at starts at 12, the smallest body, and moves only over bytes already checked, so body - at
    // cannot wrap.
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
