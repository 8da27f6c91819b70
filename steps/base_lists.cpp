// Reading the base lists.
#include "steps/base_lists.h"

#include "base/text.h"
#include "env/record_reader.h"
#include "records/file_base.h"
#include "records/msg_base.h"

namespace virelo {
namespace {

namespace mb = layout::msg_base_old;
namespace fb = layout::file_base_old;

template <typename Base, typename Make>
BaseList<Base> ReadList(Env& env, const std::string& path, std::uint32_t record_size, Make make) {
  BaseList<Base> list;
  list.path = path;
  RecordFile file(env);
  list.opened = file.OpenExisting(path, record_size);
  if (!list.opened.ok()) return list;
  list.found = true;
  if (int r = env.StatOpen(file.descriptor(), &list.as_read); r < 0)
    list.read = IoStatus{IoCodeForErrno(-r), -r};
  list.read = ReadRecords(file, record_size, [&](ConstBytes r) { list.bases.push_back(make(r)); });
  file.Close();
  return list;
}

}  // namespace

BaseLists ReadBaseLists(RunContext& run, const std::string& data_path) {
  BaseLists lists;
  lists.read = true;
  std::uint64_t* cuts = &run.cut_lengths;
  lists.msg = ReadList<MsgBase>(run.env, BuildPath({data_path, "mbases.dat"}), mb::kSize,
                                [cuts](ConstBytes r) {
    return MsgBase{BuildPath({LoadLString(r, mb::kPath.offset, mb::kPath.size - 1, cuts),
                              LoadLString(r, mb::kFileName.offset, mb::kFileName.size - 1, cuts)}),
                   r[mb::kScan1Default.offset], r[mb::kScan2Default.offset]};
  });
  lists.file = ReadList<FileBase>(
      run.env, BuildPath({data_path, "fbases.dat"}), fb::kSize, [&data_path, cuts](ConstBytes r) {
        return FileBase{
            BuildPath({data_path, LoadLString(r, fb::kFileName.offset, fb::kFileName.size - 1, cuts)}),
            r[fb::kScanDefault.offset]};
      });
  return lists;
}

}  // namespace virelo
