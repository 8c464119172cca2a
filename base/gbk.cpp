// GBK conversions on iconv; see gbk.h. The way past unconvertible input is the one
// Boost.Locale's iconv back end took when the core and the service used it (step one
// unit, or fail; a conversion iconv calls irreversible fails under `stop` too), so
// the texts those callers make stay as they were.
#include "base/gbk.h"

#include <iconv.h>

#include <cerrno>

namespace velmora {
namespace {

class iconv_owner {
  public:
    iconv_owner(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~iconv_owner() {
        if (ok()) iconv_close(cd_);
    }
    iconv_owner(const iconv_owner&) = delete;
    iconv_owner& operator=(const iconv_owner&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// `unit`: the size of the source's smallest unit, the step past unconvertible input.
bool convert(std::string_view in, const char* to, const char* from, std::size_t unit,
             gbk_policy policy, std::string& out, std::size_t& replaced) {
    iconv_owner cd(to, from);
    if (!cd.ok()) return false;
    std::string result;
    result.reserve(in.size());
    char* src = const_cast<char*>(in.data());  // iconv's type; it only reads
    std::size_t left = in.size();
    std::size_t count = 0;
    char buffer[256];
    while (left > 0) {
        char* dst = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t rc = iconv(cd.get(), &src, &left, &dst, &room);
        const int error = errno;
        result.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1)) {
            if (rc > 0 && policy.what == unconvertible::stop) return false;
            continue;
        }
        if (error == E2BIG) continue;
        if (policy.what == unconvertible::stop) return false;
        if (error != EILSEQ && error != EINVAL) break;  // no other error is documented
        if (policy.what == unconvertible::replace) {
            result += policy.replacement;
            ++count;
        }
        const std::size_t step = left < unit ? left : unit;
        src += step;
        left -= step;
    }
    out.swap(result);
    replaced = count;
    return true;
}

}  // namespace

bool utf8_to_gbk(std::string_view utf8, gbk_policy policy, std::string& gbk) {
    std::size_t replaced = 0;
    return convert(utf8, "GBK", "UTF-8", 1, policy, gbk, replaced);
}

bool gbk_to_utf8(std::string_view gbk, gbk_policy policy, std::string& utf8) {
    std::size_t replaced = 0;
    return convert(gbk, "UTF-8", "GBK", 1, policy, utf8, replaced);
}

bool utf32_to_gbk(std::u32string_view text, gbk_policy policy, std::string& gbk,
                  std::size_t& replaced) {
    // iconv reads the units in the machine's order; "UTF-32" alone would want a BOM.
    static_assert(sizeof(char32_t) == 4);
    const std::string_view bytes(reinterpret_cast<const char*>(text.data()),
                                 text.size() * sizeof(char32_t));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return convert(bytes, "GBK", "UTF-32LE", 4, policy, gbk, replaced);
#else
    return convert(bytes, "GBK", "UTF-32BE", 4, policy, gbk, replaced);
#endif
}

}  // namespace velmora
