// The destination of a file operation whose result must appear whole or not at all.
// The result is written to a temporary file in the destination's folder (a short
// random name of its own, created exclusively, so any destination name the file system
// takes works) and renamed onto it by `commit`; an owner that goes without a commit removes the
// temporary file and the destination it was given (which the operation itself created empty
// before), so a failed operation leaves no partial file behind and a retry does not meet "file
// exists".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result_code.h"

namespace velmora {

class staged_output {
  public:
    // `destination` must be the file the operation has just created (empty).
    explicit staged_output(std::string destination);
    ~staged_output();
    staged_output(const staged_output&) = delete;
    staged_output& operator=(const staged_output&) = delete;

    // Creates a fresh, empty temporary file beside the destination. 0 or the Win32
    // error of the creation in HRESULT form.
    result_code open();
    // The temporary file's path (empty before `open`).
    const std::string& temp_path() const { return temp_; }
    // Writes `data` to the temporary file (write_file: 0, CORE_E_BAD_PATH, a Win32
    // error in HRESULT form).
    result_code write(std::string_view data);
    // Writes the pieces one after the other, as the temporary file's whole content.
    result_code write(std::initializer_list<std::string_view> pieces);
    // Replaces the destination by the temporary file. 0 or the rename's Win32 error in
    // HRESULT form (then both files are removed when the owner goes).
    result_code commit();

  private:
    std::string destination_;
    std::string temp_;
    bool committed_ = false;
};

}  // namespace velmora
