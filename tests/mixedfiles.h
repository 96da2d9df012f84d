// Small files for whole-decode tests, built at test time: pages of
// several layouts and strips, two pages, a file cut short, and (where the
// corpus is at hand) real files of several compressions.
#ifndef MIXEDFILES_H
#define MIXEDFILES_H

#include <vector>

#include "testhost.h"
#include "tiffbuild.h"

namespace mixed {

// Two 3x2 grey pages.
inline std::vector<uint8_t> TwoPages() {
    th::Tiff t;
    t.dirs.push_back(th::Image(3, 2, 8, 1, 1, 1, 2, {{1, 2, 3, 4, 5, 6}}));
    t.dirs.push_back(th::Image(3, 2, 8, 1, 1, 1, 1, {{7, 8, 9}, {10, 11, 12}}));
    return th::Build(t);
}

inline std::vector<th::Bytes> Files() {
    std::vector<th::Bytes> files;
    // Built here: grey, RGB and bilevel pages of several strips, a two-page
    // file, and a file cut short before its directory.
    th::Bytes grey(64 * 50), rgb(3 * 40 * 30), bilevel(8 * 100);
    for (size_t i = 0; i < grey.size(); i++) grey[i] = static_cast<uint8_t>(i * 13);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < bilevel.size(); i++) bilevel[i] = static_cast<uint8_t>(i * 37);
    files.push_back(th::Build1(th::Image(64, 50, 8, 1, 1, 1, 7, th::SplitRows(grey, 64, 7))));
    files.push_back(th::Build1(th::Image(40, 30, 8, 3, 2, 1, 4, th::SplitRows(rgb, 120, 4)), true));
    files.push_back(th::Build1(th::Image(64, 100, 1, 1, 0, 1, 16, th::SplitRows(bilevel, 8, 16))));
    files.push_back(TwoPages());
    th::Bytes cut = files[0];
    cut.resize(cut.size() / 2);
    files.push_back(cut);
    // Real files of several compressions, where the corpus is at hand.
    if (th::CorpusAvailable()) {
        for (const char *rel :
             {"libtiff/test/images/lzw-single-strip.tiff", "libtiff/test/images/testfax4.tiff",
              "libtiff/test/images/palette-1c-4b.tiff", "libtiff/test/images/miniswhite-1c-1b.tiff",
              "pillow/Tests/images/hopper_lzw.tif", "pillow/Tests/images/hopper_g4.tif",
              "pillow/Tests/images/multipage-lastframe.tif",
              "pillow/Tests/images/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif"}) {
            th::Bytes b = th::ReadFileBytes(th::CorpusPath(rel));
            if (!b.empty()) files.push_back(std::move(b));
        }
    }
    return files;
}

}  // namespace mixed

#endif
