// SPDX-License-Identifier: ISC
// Commands that look at files from inside the device, between library calls.
//   file:PATH   exists, size, mode (octal), uid, gid, mtime (ns), inode and,
//               for files up to 4 KiB, the content in hex
//   dir:PATH    the names in a folder, comma-separated, sorted, without the
//               Vault folder's lock file (made by the first load or store,
//               never removed; its own tests look at it)
//   egid:GID    the group the probe's new files get from now (setegid), rc=0
//               or -1 when this device does not let it change
//   umask:OCTAL the probe's umask from now; prints the one before
#include "probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace probe {
namespace {

void file(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs PATH");
    struct stat st {};
    if (stat(command.args[0].c_str(), &st) != 0) {
        emit(command, "exists=0");
        return;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    std::string fields = "exists=1 size=" + std::to_string(st.st_size) + " mode=" + mode +
                         " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid) +
                         " mtime=" + std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) +
                         " inode=" + std::to_string(st.st_ino) + " regular=" + (S_ISREG(st.st_mode) ? "1" : "0");
    if (S_ISREG(st.st_mode) && st.st_size <= 4096) {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
        const int fd = open(command.args[0].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
            fields += " hex=" + hex(bytes.data(), bytes.size());
        if (fd >= 0)
            close(fd);
    }
    emit(command, fields);
}

void dir(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs PATH");
    DIR *folder = opendir(command.args[0].c_str());
    if (folder == nullptr) {
        emit(command, "exists=0");
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != ".Sone.9.lock")
            names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto &name : names)
        list += (list.empty() ? "" : ",") + name;
    emit(command, "exists=1 names=" + (list.empty() ? std::string("-") : list));
}

void egid(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs GID");
    emit(command, "rc=" + std::to_string(setegid(static_cast<gid_t>(std::stoul(command.args[0])))));
}

void set_umask(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs OCTAL");
    const mode_t before = umask(static_cast<mode_t>(std::stoul(command.args[0], nullptr, 8)));
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(before));
    emit(command, std::string("before=") + text);
}

}  // namespace

const std::vector<Entry> file_commands = {{"file", file}, {"dir", dir}, {"egid", egid}, {"umask", set_umask}};

}  // namespace probe
