// The images of a ChatGPT export: where the export keeps each one, and the
// copy of an image into the archive's asset folder under a name made of the
// SHA-256 of its bytes, so that identical images share one file.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "parser/chatgpt_export.h"
#include "util/result.h"

namespace quorlant::importer {

// From an image's file-name prefix to its path in the unpacked export.
struct AssetIndex {
  std::map<std::string, std::string> entries;

  // The file a "file-service://<prefix>" or "sediment://<prefix>" pointer
  // names; found is false for any other pointer or an unknown prefix.
  std::pair<std::string, bool> Resolve(const std::string& pointer) const;
};

// Indexes, a later one winning on the same prefix: the files directly in
// "dalle-generations", those directly in each "user-*" folder (in name
// order), and the root's files named "file-*" or "file_*". Unreadable
// folders add nothing.
AssetIndex BuildAssetIndex(const std::string& export_dir);

// The prefix under which an export's image is referenced: the name without
// its extension and without a trailing "-" and 36-character identifier.
std::string ExtractAssetPrefix(const std::string& name);

// Copies a .png, .jpg, .jpeg, .webp or .gif image (any case) into
// `assets_dir` as "<sha256 hex>.<lower-case ext>", unless that file exists;
// returns "asset://" and that name. The copy is written under a temporary
// name and renamed, so a failure never leaves a file under the final name.
// Errors: "unsupported asset type: <ext>", "reading asset: ...", "creating
// assets dir: ...", "writing asset: ...", "copying asset: ...", "closing
// asset: ...".
util::Result<std::string> CopyAsset(const std::string& src, const std::string& assets_dir);

// The importer's resolver: pointers through the index, copies into the
// asset folder.
class AssetResolverAdapter : public parser::AssetResolver {
 public:
  AssetResolverAdapter(AssetIndex index, std::string assets_dir)
      : index_(std::move(index)), assets_dir_(std::move(assets_dir)) {}
  util::Result<std::string> Copy(const std::string& path) override {
    return CopyAsset(path, assets_dir_);
  }
  std::pair<std::string, bool> Resolve(const std::string& pointer) override {
    return index_.Resolve(pointer);
  }

 private:
  AssetIndex index_;
  std::string assets_dir_;
};

}  // namespace quorlant::importer
