// The files the updater writes of its own accord (its recordings), in one folder: created
// exclusively, appended to, listed and removed. The folder is made when the first file is.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace os {

class OutputFile {
public:
    virtual ~OutputFile() = default;
    // All of text at the end of the file; false with the system's reason when it cannot.
    virtual bool Write(const std::string& text, std::string* error) = 0;
};

class Folder {
public:
    virtual ~Folder() = default;
    virtual std::string Path() const = 0;
    // A new file (never one that exists), readable by its owner only; nullptr with the reason.
    virtual std::unique_ptr<OutputFile> Create(const std::string& name, std::string* error) = 0;
    // The names of the files in the folder, sorted.
    virtual std::vector<std::string> Names() const = 0;
    virtual void Remove(const std::string& name) = 0;
};

std::unique_ptr<Folder> DiskFolder(const std::string& path);

// The program's folder in the user's state directory: $XDG_STATE_HOME/program, else
// $HOME/.local/state/program; empty when neither gives an absolute path.
std::string StateFolder(const std::string& program);

}  // namespace os
