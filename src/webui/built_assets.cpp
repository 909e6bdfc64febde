/*
 * Builds the UI file table once from the generated embedded array, copying each entry's path, MIME
 * type and bytes into a WebAsset. C++ runs the static initializer only once, on the first call.
 */
#include "webui/built_assets.h"

#include <vector>

#include "web_assets.h"  // generated from the UI build (cmake/embed_web.cmake)

namespace quorlant::webui {

const server::WebAssets* BuiltAssets() {
  static const server::WebAssets assets = [] {
    std::vector<server::WebAsset> files;
    files.reserve(web::kEmbeddedFileCount);
    for (std::size_t i = 0; i < web::kEmbeddedFileCount; ++i) {
      const auto& f = web::kEmbeddedFiles[i];
      files.push_back({f.path, f.mime, f.bytes()});
    }
    return server::WebAssets(std::move(files));
  }();
  return &assets;
}

}  // namespace quorlant::webui
