// The card side of the archive support: trees and files through the
// storage API.
#include "tests/compress/support/archive_support.h"

#include <vector>

namespace archive_support {

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file; otherwise it
// reads 16 KiB pieces until a read returns 0.
std::string card_read(Storage* storage, const std::string& path) {
    File* file = storage_file_alloc(storage);
    std::string content;
    if(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        char buffer[16384];
        size_t n;
        while((n = storage_file_read(file, buffer, sizeof(buffer))) > 0) content.append(buffer, n);
    }
    storage_file_free(file);
    return content;
}

// Entries are gathered and the folder handle freed before recursing, so no folder handle stays
// open while files are read or subfolders walked. A missing root yields no entries.
void walk(Storage* storage, const std::string& root, const std::string& relative, Tree* tree) {
    File* dir = storage_file_alloc(storage);
    std::vector<std::pair<std::string, bool>> entries;
    if(storage_dir_open(dir, (root + relative).c_str())) {
        FileInfo info;
        char name[300];
        while(storage_dir_read(dir, &info, name, sizeof(name))) entries.emplace_back(name, file_info_is_dir(&info));
    }
    storage_file_free(dir);
    for(const auto& [name, is_dir] : entries) {
        // `relative` starts empty, so every path begins with '/' and substr(1) drops it, giving
        // keys such as "a/" and "a/b".
        const std::string path = relative + "/" + name;
        if(is_dir) {
            (*tree)[path.substr(1) + "/"] = "";
            walk(storage, root, path, tree);
        } else {
            (*tree)[path.substr(1)] = card_read(storage, root + path);
        }
    }
}

} // namespace

Tree card_tree(Storage* storage, const std::string& root) {
    Tree tree;
    walk(storage, root, "", &tree);
    return tree;
}

void card_remove_tree(Storage* storage, const std::string& root) {
    Tree tree = card_tree(storage, root);
    // Deepest first: a directory's entries sort after it.
    for(auto it = tree.rbegin(); it != tree.rend(); ++it) {
        std::string path = root + "/" + it->first;
        // The trailing '/' of folder keys is dropped before removal; the root itself goes last,
        // once it is empty.
        if(path.back() == '/') path.pop_back();
        storage_common_remove(storage, path.c_str());
    }
    storage_common_remove(storage, root.c_str());
}

bool card_write(Storage* storage, const std::string& path, const Bytes& data) {
    File* file = storage_file_alloc(storage);
    // True only when the open succeeds and every byte is written; FSOM_CREATE_ALWAYS replaces any
    // earlier content.
    bool ok = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, data.data(), data.size()) == data.size();
    storage_file_free(file);
    return ok;
}

} // namespace archive_support
