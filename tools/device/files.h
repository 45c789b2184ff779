// SPDX-License-Identifier: ISC
// The host files the device shows: the tool's private temporary folder, and
// writing files and folders in it. Failures are returned, never thrown.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvpki_device {

// The tool's private folder for the files the device shows; removed with
// everything in it when the owner goes.
class TempFolder {
public:
    TempFolder() = default;
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    ~TempFolder();

    // Creates it under $TMPDIR (or /tmp). false: error says why.
    bool create(std::string &error);
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// false: error says why.
bool write_text_file(const std::filesystem::path &path, std::string_view text, std::string &error);
bool make_folder(const std::filesystem::path &path, std::string &error);

}  // namespace tarvpki_device
