// Reading the base lists.
#include "steps/base_lists.h"

#include "base/text.h"
#include "env/record_reader.h"
#include "records/file_base.h"
#include "records/msg_base.h"

namespace virelo {
namespace {

// Opens one list and lets `make` turn each whole record into a base, kept in file order. A failed
// open returns early with no bases and its status in `opened`.
template <typename Base, typename Make>
BaseList<Base> ReadList(Env& env, const std::string& path, std::uint32_t record_size, Make make) {
  BaseList<Base> list;
  list.path = path;
  RecordFile file(env);
  list.opened = file.OpenExisting(path, record_size);
  // `found` stays false for whatever reason the open failed, so only `opened` tells a missing list
  // from a denied one.
  if (!list.opened.ok()) return list;
  list.found = true;
  if (int r = env.StatOpen(file.descriptor(), &list.as_read); r < 0)
    list.read = IoStatus{IoCodeForErrno(-r), -r};
  // `r` points into a chunk buffer that the next read overwrites, so `make` must copy what it
  // keeps.
  list.read = ReadRecords(file, record_size, [&](ConstBytes r) { list.bases.push_back(make(r)); });
  file.Close();
  return list;
}

// Where a layout of the lists keeps what the run reads of each base.
struct ListFields {
  std::uint32_t msg_size;
  Field msg_path, msg_file_name, scan1_default, scan2_default;
  std::uint32_t file_size;
  Field file_name, scan_default;
};

namespace mo = layout::msg_base_old;
namespace fo = layout::file_base_old;
namespace mn = layout::msg_base;
namespace fn = layout::file_base;
// The values are matched to ListFields by position; two scan defaults swapped here would still
// compile.
constexpr ListFields kOldLists{mo::kSize, mo::kPath, mo::kFileName, mo::kScan1Default,
                               mo::kScan2Default, fo::kSize, fo::kFileName, fo::kScanDefault};
constexpr ListFields kNewLists{mn::kSize, mn::kPath, mn::kFileName, mn::kScan1Default,
                               mn::kScan2Default, fn::kSize, fn::kFileName, fn::kScanDefault};

BaseLists ReadBoth(RunContext& run, const std::string& data_path, const ListFields& f) {
  BaseLists lists;
  // Set before either open, so it is true even when both lists are missing.
  lists.read = true;
  std::string msg_list = BuildPath({data_path, "mbases.dat"});
  // This creates the entry at 0 if there is none; a map's entries stay in place when others are
  // added, so the pointer stays good.
  std::uint64_t* cuts = &run.cut_lengths[msg_list];
  lists.msg = ReadList<MsgBase>(run.env, msg_list, f.msg_size, [&f, cuts](ConstBytes r) {
    // The length byte takes one byte of the field, so an 81-byte field holds at most 80
    // characters.
    return MsgBase{BuildPath({LoadLString(r, f.msg_path.offset, f.msg_path.size - 1, cuts),
                              LoadLString(r, f.msg_file_name.offset, f.msg_file_name.size - 1, cuts)}),
                   r[f.scan1_default.offset], r[f.scan2_default.offset]};
  });
  std::string file_list = BuildPath({data_path, "fbases.dat"});
  cuts = &run.cut_lengths[file_list];
  lists.file = ReadList<FileBase>(
      run.env, file_list, f.file_size, [&f, &data_path, cuts](ConstBytes r) {
        // A file base's stem starts from `data_path`, while a message base's record brings its own
        // path.
        return FileBase{
            BuildPath({data_path, LoadLString(r, f.file_name.offset, f.file_name.size - 1, cuts)}),
            r[f.scan_default.offset]};
      });
  return lists;
}

}  // namespace

// `layout` must match the files as they are now, since the records are not examined to tell.
BaseLists ReadBaseLists(RunContext& run, const std::string& data_path, ListLayout layout) {
  return ReadBoth(run, data_path, layout == ListLayout::kOld ? kOldLists : kNewLists);
}

}  // namespace virelo
