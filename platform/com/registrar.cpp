// Registration scripts: replacement, tokens, a tree of keys, and the two walks over
// it that register and remove.
#include "platform/com/registrar.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/ascii_case.h"
#include "platform/com/registry.h"

namespace velmora::com {

namespace {

// A script word. Quoted text never matches a keyword, so 'NoRemove' in quotes is a key name;
// keywords match without regard to ASCII case.
struct token {
    std::u16string text;
    bool quoted = false;
    bool is(std::u16string_view word) const {
        return !quoted && ascii_lower(text) == ascii_lower(word);
    }
};

// Words are split at whitespace only, so braces and = must stand apart from names: "Foo{" is one
// bare token. Tokenizing fails only on an unterminated quote.
bool tokenize(std::u16string_view s, std::vector<token>& out) {
    size_t i = 0;
    while (i < s.size()) {
        char16_t c = s[i];
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            ++i;
            continue;
        }
        token t;
        if (c == u'\'') {
            t.quoted = true;
            ++i;
            for (;;) {
                if (i >= s.size()) return false;  // unterminated text
                if (s[i] == u'\'') {
                    // Two quotes in a row inside quoted text give one quote, so 'it''s' yields
                    // it's.
                    if (i + 1 < s.size() && s[i + 1] == u'\'') {
                        t.text += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                t.text += s[i++];
            }
        } else {
            while (i < s.size() && s[i] != u' ' && s[i] != u'\t' && s[i] != u'\r' && s[i] != u'\n')
                t.text += s[i++];
        }
        out.push_back(std::move(t));
    }
    return true;
}

enum class flag { none, no_remove, force_remove, remove };

struct value_item {
    std::u16string name;  // empty: the default value
    DWORD type = REG_SZ;
    std::u16string text;
};

// One key segment with its optional default value, its named values and its child keys; the tree
// follows the nesting of the braces.
struct key_item {
    flag how = flag::none;
    std::u16string name;
    bool has_default = false;
    value_item default_value;
    std::vector<value_item> values;
    std::vector<key_item> children;
};

// classes marks HKCR, which run redirects under HKEY_CURRENT_USER in per-user mode.
struct root_item {
    HKEY root;
    bool classes;
    std::vector<key_item> keys;
};

class parser {
  public:
    explicit parser(std::vector<token> t) : t_(std::move(t)) {}

    // Each root name must be followed by a braced block. Any other word at top level, including
    // text left after the last block, fails the whole parse.
    bool parse(std::vector<root_item>& roots) {
        while (pos_ < t_.size()) {
            root_item r;
            const token& name = t_[pos_++];
            if (name.is(u"HKCR") || name.is(u"HKEY_CLASSES_ROOT"))
                r = {HKEY_CLASSES_ROOT, true, {}};
            else if (name.is(u"HKCU") || name.is(u"HKEY_CURRENT_USER"))
                r = {HKEY_CURRENT_USER, false, {}};
            else if (name.is(u"HKLM") || name.is(u"HKEY_LOCAL_MACHINE"))
                r = {HKEY_LOCAL_MACHINE, false, {}};
            else
                return false;
            if (!expect(u"{") || !body(r.keys, nullptr) || !expect(u"}")) return false;
            roots.push_back(std::move(r));
        }
        return true;
    }

  private:
    bool expect(std::u16string_view word) {
        if (pos_ >= t_.size() || !t_[pos_].is(word)) return false;
        ++pos_;
        return true;
    }
    bool peek(std::u16string_view word) const { return pos_ < t_.size() && t_[pos_].is(word); }

    bool value(value_item& v) {
        // This consumes two tokens, the kind and then the text. Only s and d are accepted, and d
        // text stays text until set_value converts it.
        if (pos_ + 1 >= t_.size()) return false;
        const token& kind = t_[pos_++];
        v.text = t_[pos_++].text;
        if (kind.is(u"s"))
            v.type = REG_SZ;
        else if (kind.is(u"d"))
            v.type = REG_DWORD;
        else
            return false;
        return true;
    }

    // Keys (and, inside a key, named values) until the closing brace.
    bool body(std::vector<key_item>& keys, std::vector<value_item>* values) {
        while (pos_ < t_.size() && !peek(u"}")) {
            // Named values are allowed only inside a key's braces. At root level values is null,
            // so a "val" word there is read as a key name.
            if (values && peek(u"val")) {
                ++pos_;
                if (pos_ >= t_.size()) return false;
                value_item v;
                v.name = t_[pos_++].text;
                if (!expect(u"=") || !value(v)) return false;
                values->push_back(std::move(v));
                continue;
            }
            key_item k;
            if (peek(u"NoRemove"))
                k.how = flag::no_remove, ++pos_;
            else if (peek(u"ForceRemove"))
                k.how = flag::force_remove, ++pos_;
            else if (peek(u"Delete"))
                k.how = flag::remove, ++pos_;
            // An unquoted brace cannot be a key name, which catches a missing name as in "NoRemove
            // {". A quoted '{' is accepted.
            if (pos_ >= t_.size() ||
                (!t_[pos_].quoted && (t_[pos_].text == u"{" || t_[pos_].text == u"}")))
                return false;
            k.name = t_[pos_++].text;
            // Each key_item is one path segment. An empty quoted name, or one holding a backslash,
            // is rejected, so Software\Foo must be written as nested blocks.
            if (k.name.empty() || k.name.find(u'\\') != std::u16string::npos) return false;
            if (peek(u"=")) {
                ++pos_;
                k.has_default = true;
                if (!value(k.default_value)) return false;
            }
            if (peek(u"{")) {
                ++pos_;
                if (!body(k.children, &k.values) || !expect(u"}")) return false;
            }
            keys.push_back(std::move(k));
        }
        return true;
    }

    std::vector<token> t_;
    size_t pos_ = 0;
};

HRESULT win32(LONG r) { return HRESULT_FROM_WIN32(static_cast<uint32_t>(r)); }

LONG set_value(HKEY key, const value_item& v) {
    // An empty name writes the key's default value, which is how a key's "= value" is stored.
    const char16_t* name = v.name.empty() ? nullptr : v.name.c_str();
    if (v.type == REG_DWORD) {
        // strtoul with base 0 takes decimal, 0x hex and leading-0 octal, so '0x10' and '16' both
        // store 16. Text that is not a number stores 0.
        DWORD n = static_cast<DWORD>(
            std::strtoul(std::string(v.text.begin(), v.text.end()).c_str(), nullptr, 0));
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
    }
    // The size counts the terminating null, so the text abc writes (3 + 1) * 2 = 8 bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                          static_cast<DWORD>((v.text.size() + 1) * sizeof(char16_t)));
}

bool has_subkeys(HKEY key) {
    char16_t name[256];
    DWORD len = 256;
    // Only the first subkey is looked for, and any result other than 259 is taken as the key
    // having subkeys.
    return RegEnumKeyExW(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr) != 259;
}

// A key this run newly created, recorded so that a failed registration can delete it again.
struct created_key {
    HKEY parent_root;     // a predefined key or the per-user classes root
    std::u16string path;  // below parent_root
};

class walker {
  public:
    std::vector<created_key> created;

    // The walk stops at the first failing registry code and returns it. path is the full path
    // below root: a child {x} under CLSID gets CLSID\{x}.
    LONG add(HKEY parent, const std::u16string& parent_path, HKEY root, const key_item& k) {
        std::u16string path = parent_path.empty() ? k.name : parent_path + u"\\" + k.name;
        if (k.how == flag::remove) {
            LONG r = RegDeleteTreeW(parent, k.name.c_str());
            // A result of 2 counts as success just like k_reg_ok, here and after the ForceRemove
            // delete below.
            return r == 2 ? k_reg_ok : r;
        }
        if (k.how == flag::force_remove) {
            // ForceRemove deletes the old subtree first, then falls through so the key is created
            // afresh with its values and children.
            LONG r = RegDeleteTreeW(parent, k.name.c_str());
            if (r != k_reg_ok && r != 2) return r;
        }
        registry_key key;
        DWORD disposition = 0;
        LONG r = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 key.out(), &disposition);
        if (r != k_reg_ok) return r;
        // Only keys that did not exist before are recorded, so undo never deletes a key this run
        // merely opened.
        if (disposition == REG_CREATED_NEW_KEY) created.push_back({root, path});
        if (k.has_default && (r = set_value(key.get(), k.default_value)) != k_reg_ok) return r;
        for (const auto& v : k.values)
            if ((r = set_value(key.get(), v)) != k_reg_ok) return r;
        for (const auto& c : k.children)
            if ((r = add(key.get(), path, root, c)) != k_reg_ok) return r;
        return k_reg_ok;
    }

    // Removal goes depth first: children go before the key's own values, so the subkey check below
    // sees what the children left.
    LONG remove(HKEY parent, const key_item& k) {
        // Keys marked Delete are acted on only during registration.
        if (k.how == flag::remove) return k_reg_ok;
        if (k.how == flag::force_remove) {
            LONG r = RegDeleteTreeW(parent, k.name.c_str());
            return r == 2 ? k_reg_ok : r;
        }
        {
            registry_key key;
            LONG r = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, key.out());
            if (r == 2) return k_reg_ok;
            if (r != k_reg_ok) return r;
            for (const auto& c : k.children)
                if ((r = remove(key.get(), c)) != k_reg_ok) return r;
            // A NoRemove key stops after its children, so its values and the key itself stay.
            if (k.how == flag::no_remove) return k_reg_ok;
            for (const auto& v : k.values) {
                r = RegDeleteValueW(key.get(), v.name.c_str());
                if (r != k_reg_ok && r != 2) return r;
            }
            // A key that still has subkeys, for example ones the script never listed, is kept.
            if (has_subkeys(key.get())) return k_reg_ok;
        }
        LONG r = RegDeleteKeyW(parent, k.name.c_str());
        return r == 2 ? k_reg_ok : r;
    }
};

// Substitution runs on the raw script before tokenizing, so a replacement containing spaces stays
// one token only where the script quotes it. %MODULE% looks up "module", and an unterminated % or
// an unknown name fails.
bool replace(std::u16string_view script, const std::map<std::u16string, std::u16string>& table,
             std::u16string& out) {
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] != u'%') {
            out += script[i];
            continue;
        }
        size_t end = script.find(u'%', i + 1);
        if (end == std::u16string_view::npos) return false;
        std::u16string_view name = script.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += u'%';
        } else {
            auto it = table.find(ascii_lower(name));
            if (it == table.end()) return false;
            out += it->second;
        }
        i = end;
    }
    return true;
}

}  // namespace

HRESULT registrar::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
    if (!key || !item) return E_INVALIDARG;
    // The name is stored lower-cased, matching the lower-cased lookup in replace. This makes
    // %Module% and %MODULE% one entry, and a later call with the same name overwrites the item.
    replacements_[ascii_lower(key)] = item;
    return S_OK;
}

HRESULT registrar::ClearReplacements() {
    replacements_.clear();
    return S_OK;
}

HRESULT registrar::StringRegister(std::u16string_view script) { return run(script, true); }
HRESULT registrar::StringUnregister(std::u16string_view script) { return run(script, false); }

HRESULT registrar::run(std::u16string_view script, bool do_register) {
    std::u16string text;
    std::vector<token> tokens;
    std::vector<root_item> roots;
    // Replacement, tokenizing and parsing all finish before any registry call, so a script that
    // fails them changes nothing.
    if (!replace(script, replacements_, text) || !tokenize(text, tokens) ||
        !parser(std::move(tokens)).parse(roots))
        return DISP_E_EXCEPTION;

    for (const auto& r : roots) {
        registry_key root;
        // In per-user mode an HKCR root opens or creates HKEY_CURRENT_USER\Software\Classes, and
        // all paths below become relative to that handle.
        if (r.classes && per_user_) {
            LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, root.out(), nullptr);
            if (rc != k_reg_ok) return win32(rc);
        } else {
            root.set_predefined(r.root);
        }
        // There is one walker per root block, so its created list holds only the keys this root's
        // walk made.
        walker w;
        for (const auto& k : r.keys) {
            LONG rc = do_register ? w.add(root.get(), u"", root.get(), k) : w.remove(root.get(), k);
            // The undo runs while root is still open, since each recorded path is relative to that
            // handle.
            if (rc == k_reg_ok) continue;
            // Undo the keys this run created, deepest last created first.
            for (auto it = w.created.rbegin(); it != w.created.rend(); ++it)
                RegDeleteTreeW(it->parent_root, it->path.c_str());
            return win32(rc);
        }
    }
    return S_OK;
}

}  // namespace velmora::com
