// The model Env reset to a copy of another: the whole tree copied, or only what differs.
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "env/mem_node.h"
#include "tests/model_env.h"

namespace virelo {

void ModelEnv::CopySettings(const ModelEnv& other) {
  // Entry by entry where both hold the same nodes: most of the durable state is as it
  // was, and keeps its bytes without being copied again.
  bool same_nodes = durable_.size() == other.durable_.size() &&
                    std::equal(durable_.begin(), durable_.end(), other.durable_.begin(),
                               [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_nodes) durable_ = other.durable_;
  else {
    auto theirs = other.durable_.begin();
    for (auto& [id, state] : durable_) {
      if (!(state == theirs->second)) state = theirs->second;
      ++theirs;
    }
  }
  filesystems_ = other.filesystems_;
  in_memory_ = other.in_memory_;
  overheads_ = other.overheads_;
  overhead_taken_ = other.overhead_taken_;
  mounts_ = other.mounts_;
  next_device_ = other.next_device_;
  next_mount_ = other.next_mount_;
  links_take_inodes = other.links_take_inodes;
  RecountLinks();
  clock = other.clock;
  umask = other.umask;
  free_space = other.free_space;
  holders = other.holders;
  unseen_processes = other.unseen_processes;
  lease_errors = other.lease_errors;
  lease_error = other.lease_error;
  descriptor_limit = other.descriptor_limit;
  free_inodes = other.free_inodes;
  inodes_limited = other.inodes_limited;
  fragment = other.fragment;
}

void ModelEnv::CopyFrom(const ModelEnv& other) {
  std::map<const Node*, NodePtr> copies;  // keeps hard links shared in the copy
  auto copy = [&](auto& self, const Node* n) -> NodePtr {
    auto it = copies.find(n);
    if (it != copies.end()) return it->second;
    auto c = std::make_shared<Node>(*n);
    copies.emplace(n, c);
    for (auto& [name, child] : c->entries) {
      child = self(self, child.get());
      if (child->IsDirectory()) child->parent = c.get();
    }
    return c;
  };
  DropDescriptors();
  locks_.clear();
  root_ = copy(copy, other.root_.get());
  root_->parent = root_.get();
  bool in_tree = copies.count(other.cwd_.get()) > 0;
  cwd_ = copy(copy, other.cwd_.get());
  if (!in_tree) cwd_->parent = nullptr;  // a working directory since replaced
  next_inode_ = other.next_inode_;
  changes_ = other.changes_;
  CopySettings(other);
}

void ModelEnv::ResetTo(const ModelEnv& other) {
  auto copy = [](auto& self, const Node& from) -> NodePtr {
    auto c = std::make_shared<Node>(from);
    for (auto& [name, child] : c->entries) {
      child = self(self, *child);
      if (child->IsDirectory()) child->parent = c.get();
    }
    return c;
  };
  auto reset = [&](auto& self, Node& to, const Node& from) -> void {
    to.device = from.device;
    to.inode = from.inode;  // identities as in `other`, so none is given twice
    to.mtime_ns = from.mtime_ns;
    to.mode = from.mode;
    to.uid = from.uid;
    to.gid = from.gid;
    to.target = from.target;
    if (to.data != from.data) to.data = from.data;
    to.kept = from.kept;  // a file past the keep limit: its size alone
    to.size = from.size;
    for (auto it = to.entries.begin(); it != to.entries.end();)
      it = from.entries.count(it->first) == 0 ? to.entries.erase(it) : std::next(it);
    for (const auto& [name, child] : from.entries) {
      NodePtr& mine = to.entries[name];
      // A file with a second name here must not carry the repair to that name too.
      if (mine == nullptr || mine->kind != child->kind || mine->special != child->special ||
          (!mine->IsDirectory() && mine.use_count() > 1)) {
        mine = copy(copy, *child);
        if (mine->IsDirectory()) mine->parent = &to;
      } else {
        self(self, *mine, *child);
      }
    }
  };
  DropDescriptors();
  locks_.clear();
  reset(reset, *root_, *other.root_);
  // The working directory, by its names from the root.
  std::vector<std::string> names;
  for (const Node* d = other.cwd_.get(); d->parent != nullptr && d->parent != d; d = d->parent) {
    for (const auto& [name, child] : d->parent->entries)
      if (child.get() == d) names.insert(names.begin(), name);
  }
  cwd_ = root_;
  for (const std::string& name : names) {
    auto it = cwd_->entries.find(name);
    if (it == cwd_->entries.end() || !it->second->IsDirectory()) break;
    cwd_ = it->second;
  }
  next_inode_ = std::max(next_inode_, other.next_inode_);
  changes_ = std::max(changes_, other.changes_);
  CopySettings(other);
}

}  // namespace virelo
