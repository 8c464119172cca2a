// The module through the loaded library: registration tables per machine and per
// user, removal, DllInstall's command line, class objects and the lock count, the
// interface map, and dispatch by name.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/control_test_support.h"
#include "platform/com/control_interfaces.h"

namespace velmora::control::testing {
namespace {

using velmora::com::hive;

// Keys are listed bare. Values are listed as the key, " | ", the value name (@ for the default)
// and the quoted data; registered_table and k_after_removal both use this form.
const std::string k_clsid = "CLSID\\{6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F13}";
const std::string k_iid = "Interface\\{4C9D7A13-5B60-4E2F-A1D8-93F7C2E0B654}";
const std::string k_libid = "TypeLib\\{A3C71D52-0E84-4B69-9F27-5D18E6B40C7A}";

// Taking v by value sorts a copy, so callers can compare listings without depending on the order
// they came in.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Every key and value registration writes, with `path` the library's path.
std::vector<std::string> registered_table(const std::string& path) {
    const std::string c = k_clsid;
    // The table is sorted here too, so the literal order below needn't follow any enumeration
    // order. path appears as InprocServer32's default, in ToolboxBitmap32's value and under the
    // win64 type library key.
    return sorted({
        "CLSID",
        c,
        c + " | @ = \"Quillbox Class\"",
        c + "\\Control",
        c + "\\InprocServer32",
        c + "\\InprocServer32 | @ = \"" + path + "\"",
        c + "\\InprocServer32 | ThreadingModel = \"Apartment\"",
        c + "\\MiscStatus",
        c + "\\MiscStatus | @ = \"0\"",
        c + "\\MiscStatus\\1",
        c + "\\MiscStatus\\1 | @ = \"132497\"",
        c + "\\Programmable",
        c + "\\ToolboxBitmap32",
        c + "\\ToolboxBitmap32 | @ = \"" + path + ", 106\"",
        c + "\\TypeLib",
        c + "\\TypeLib | @ = \"{A3C71D52-0E84-4B69-9F27-5D18E6B40C7A}\"",
        c + "\\Version",
        c + "\\Version | @ = \"1.0\"",
        "Interface",
        k_iid,
        k_iid + " | @ = \"IQuillbox\"",
        k_iid + "\\ProxyStubClsid",
        k_iid + "\\ProxyStubClsid | @ = \"{00020424-0000-0000-C000-000000000046}\"",
        k_iid + "\\ProxyStubClsid32",
        k_iid + "\\ProxyStubClsid32 | @ = \"{00020424-0000-0000-C000-000000000046}\"",
        k_iid + "\\TypeLib",
        k_iid + "\\TypeLib | @ = \"{A3C71D52-0E84-4B69-9F27-5D18E6B40C7A}\"",
        k_iid + "\\TypeLib | Version = \"1.0\"",
        "TypeLib",
        k_libid,
        k_libid + "\\1.0",
        k_libid + "\\1.0 | @ = \"Velmora.x86 1.0 Type Library\"",
        k_libid + "\\1.0\\409",
        k_libid + "\\1.0\\409\\win64",
        k_libid + "\\1.0\\409\\win64 | @ = \"" + path + "\"",
        k_libid + "\\1.0\\FLAGS",
        k_libid + "\\1.0\\FLAGS | @ = \"0\"",
    });
}

// What removal leaves: the shared parents.
const std::vector<std::string> k_after_removal = {"CLSID", "Interface", "TypeLib"};

// ModuleTest adds nothing to registry_fixture; the tests reach its helpers through TEST_F.
class ModuleTest : public registry_fixture {};

// Per machine first: DllInstall's per-user flag, once set, holds for the process.
TEST_F(ModuleTest, RegistrationPerMachineThenPerUser) {
    script_host& dll = velmora_library();
    // The expected table depends on where the library was loaded from, because three of its values
    // hold that path.
    const auto expected = registered_table(library_path());

    // None of these equals "user" ignoring case: "user1" and "users" have an extra character, and
    // "" and null have none. So every case here installs per machine.
    struct {
        const char* name;
        const char16_t* command_line;
    } machine_cases[] = {
        {"no command line", nullptr}, {"user1", u"user1"}, {"users", u"users"}, {"empty", u""}};
    for (const auto& c : machine_cases) {
        SCOPED_TRACE(c.name);
        // The user hive must stay empty after install, which shows registration went per machine.
        ASSERT_EQ(dll.DllInstall(TRUE, c.command_line), 0);
        EXPECT_EQ(sorted(classes(hive::machine)), expected);
        EXPECT_TRUE(classes(hive::user).empty());
        // Twice gives the same content.
        ASSERT_EQ(dll.DllRegisterServer(), 0);
        EXPECT_EQ(sorted(classes(hive::machine)), expected);
        // Removal takes a foreign subkey of the class key too, and leaves others.
        HKEY foreign = nullptr;
        // This adds a subkey the script doesn't write under the control's class key, and then an
        // unrelated CLSID key. The listing checked after removal expects the first gone with the
        // class key and the second kept.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT,
                                  u"CLSID\\{6B2E0C41-93A7-4F5D-B218-7C0D4E9A5F13}\\Foreign", 0,
                                  nullptr, 0, KEY_WRITE, nullptr, &foreign, nullptr),
                  0);
        RegCloseKey(foreign);
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}", 0,
                            nullptr, 0, KEY_WRITE, nullptr, &foreign, nullptr),
            0);
        RegCloseKey(foreign);
        // Removal uses the same command line, so it also acts per machine.
        ASSERT_EQ(dll.DllInstall(FALSE, c.command_line), 0);
        EXPECT_EQ(
            classes(hive::machine),
            (std::vector<std::string>{"CLSID", "CLSID\\{00000000-1111-2222-3333-444444444444}",
                                      "Interface", "TypeLib"}));
        // Deleting the unrelated key brings the machine hive back to the three shared parents, the
        // state the next case starts from.
        ASSERT_EQ(
            RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}"), 0);
        // Removing again finds no type library to remove.
        EXPECT_EQ(static_cast<uint32_t>(dll.DllUnregisterServer()), TYPE_E_REGISTRYACCESS);
    }

    // "USER" matches "user" ignoring case, so from here on the process registers per user.
    ASSERT_EQ(dll.DllInstall(TRUE, u"USER"), 0);
    EXPECT_EQ(sorted(classes(hive::user)), expected);
    EXPECT_EQ(classes(hive::machine), k_after_removal) << "nothing new per machine";
    // Removal follows the same per-user flag: the user hive loses the entries and keeps only the
    // shared parents.
    ASSERT_EQ(dll.DllUnregisterServer(), 0);
    EXPECT_EQ(classes(hive::user), k_after_removal);
    // A later DllRegisterServer in the same process registers per user too.
    ASSERT_EQ(dll.DllRegisterServer(), 0);
    EXPECT_EQ(sorted(classes(hive::user)), expected);
    ASSERT_EQ(dll.DllRegisterServer(), 0);
    EXPECT_EQ(sorted(classes(hive::user)), expected) << "twice per user gives the same content";
    EXPECT_EQ(classes(hive::machine), k_after_removal);
}

TEST_F(ModuleTest, ClassObjectsAndLockCount) {
    script_host& dll = velmora_library();
    // This non-null sentinel lets the check below show that the failing call writes nullptr to the
    // output.
    void* object = reinterpret_cast<void*>(1);
    // IID_IDispatch stands in for a CLSID the module doesn't serve.
    EXPECT_EQ(
        static_cast<uint32_t>(dll.DllGetClassObject(IID_IDispatch, IID_IClassFactory, &object)),
        CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);

    com::com_ptr<IClassFactory> factory;
    ASSERT_EQ(dll.DllGetClassObject(CLSID_Quillbox, IID_IClassFactory, factory.out_void()), 0);
    // The class is served, but the factory doesn't answer this IID, so the result is E_NOINTERFACE
    // rather than CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(static_cast<uint32_t>(dll.DllGetClassObject(CLSID_Quillbox, IID_IDispatch, &object)),
              E_NOINTERFACE);

    // Aggregation only through IUnknown.
    struct outer_unknown final : IUnknown {
        // refs starts at 1 for the test's own hold. AddRef and Release only count, since the
        // object lives on the stack, so the checks below read how many references the inner object
        // takes on it.
        ULONG refs = 1;
        HRESULT QueryInterface(REFIID, void** o) override {
            *o = nullptr;
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override { return --refs; }
    } outer;
    // An aggregated object may be created only for IID_IUnknown. Asking for any other IID with an
    // outer object must fail with CLASS_E_NOAGGREGATION and a null output.
    EXPECT_EQ(static_cast<uint32_t>(factory->CreateInstance(&outer, IID_IDispatch, &object)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    // S_OK here: the failed creation left no object alive, and holding the class factory alone
    // doesn't raise the lock count.
    EXPECT_EQ(dll.DllCanUnloadNow(), 0);

    com::com_ptr<IUnknown> inner;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, inner.out_void()), 0);
    // 1 is S_FALSE, returned because the inner object counts as a live object.
    EXPECT_EQ(dll.DllCanUnloadNow(), 1) << "an object lives";
    {
        com::com_ptr<IQuillbox> q;
        ASSERT_EQ(inner->QueryInterface(IID_IQuillbox, q.out_void()), 0);
        EXPECT_EQ(outer.refs, 2u) << "the aggregated interface counts on the outer object";
        com::com_ptr<IUnknown> through;
        EXPECT_EQ(static_cast<uint32_t>(q->QueryInterface(IID_IUnknown, through.out_void())),
                  E_NOINTERFACE)
            << "QueryInterface goes to the outer object";
    }
    // Releasing q at the end of the block gives back the reference it held on the outer object.
    EXPECT_EQ(outer.refs, 1u);
    // Dropping the last reference to the inner object takes the lock count back to zero.
    inner.reset();
    EXPECT_EQ(dll.DllCanUnloadNow(), 0);

    // LockServer moves the same count that DllCanUnloadNow reads.
    ASSERT_EQ(factory->LockServer(TRUE), 0);
    EXPECT_EQ(dll.DllCanUnloadNow(), 1) << "a server lock lives";
    ASSERT_EQ(factory->LockServer(FALSE), 0);
    EXPECT_EQ(dll.DllCanUnloadNow(), 0);
}

TEST_F(ModuleTest, InterfaceMap) {
    script_host& dll = velmora_library();
    // identity is the control's IUnknown, which every interface below must lead back to.
    com::com_ptr<IDispatch> control = dll.create();
    com::com_ptr<IUnknown> identity;
    ASSERT_EQ(control->QueryInterface(IID_IUnknown, identity.out_void()), 0);
    // These are the interfaces the control must expose. From each one, QueryInterface for IUnknown
    // must return the same pointer, which is what COM identity requires.
    const IID map[] = {IID_IQuillbox,          IID_IDispatch,    IID_IViewObjectEx,
                       IID_IViewObject2,       IID_IViewObject,  IID_IOleInPlaceObjectWindowless,
                       IID_IOleInPlaceObject,  IID_IOleWindow,   IID_IOleInPlaceActiveObject,
                       IID_IOleControl,        IID_IOleObject,   IID_ISupportErrorInfo,
                       IID_IQuickActivate,     IID_IDataObject,  IID_IProvideClassInfo,
                       IID_IProvideClassInfo2, IID_IObjectSafety};
    for (const IID& iid : map) {
        SCOPED_TRACE(com::guid_text_utf8(iid));
        com::com_ptr<IUnknown> p;
        ASSERT_EQ(control->QueryInterface(iid, p.out_void()), 0);
        com::com_ptr<IUnknown> back;
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, back.out_void()), 0);
        EXPECT_EQ(back.get(), identity.get()) << "one identity";
    }
    // These are interfaces the control must refuse. Each must fail with E_NOINTERFACE and clear
    // the output, which the non-null sentinel makes visible.
    const IID others[] = {IID_IPersistPropertyBag, IID_IPersistStreamInit,
                          IID_IPersistStorage,     IID_IConnectionPointContainer,
                          IID_IClassFactory,       IID_ITypeInfo};
    for (const IID& iid : others) {
        SCOPED_TRACE(com::guid_text_utf8(iid));
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(static_cast<uint32_t>(control->QueryInterface(iid, &p)), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(ModuleTest, DispatchByName) {
    script_host& dll = velmora_library();
    com::com_ptr<IDispatch> control = dll.create();

    // Without the registered type library a script finds no names.
    std::u16string name = u"GetLastErrorDesc";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    // 0x409 is the locale argument. Name lookup needs the registered type library, so it fails
    // before DllRegisterServer runs.
    EXPECT_EQ(static_cast<uint32_t>(control->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id)),
              TYPE_E_LIBNOTREGISTERED);

    ASSERT_EQ(dll.DllRegisterServer(), 0);
    // The names are in DISPID order: methods[k - 1] must get id k, matching the table in
    // velmora_type_library.cpp.
    const char16_t* methods[] = {u"SelectCertificate",
                                 u"GetSignCertInfo",
                                 u"SignDataP1",
                                 u"SignDataP7",
                                 u"SignDataP1BySoftCert",
                                 u"SignDataP7BySoftCert",
                                 u"VerifyDataSignatureP1",
                                 u"VerifyDataSignatureP7Attached",
                                 u"VerifyDataSignatureP7Detached",
                                 u"SignFileP1",
                                 u"SignFileP7Detached",
                                 u"SignFileP1BySoftCert",
                                 u"SignFileP7DetachedBySoftCert",
                                 u"VerifyFileSignatureP1",
                                 u"VerifyFileSignatureP7Detached",
                                 u"SelectEncCertificate",
                                 u"GetEncCertInfo",
                                 u"EncDataCMSEnvelope",
                                 u"EncDataCMSEnvelopeByCert",
                                 u"DecDataCMSEnvelope",
                                 u"DecDataCMSEnvelopeBySoftCert",
                                 u"EncFileCMSEnvelope",
                                 u"EncFileCMSEnvelopeByCert",
                                 u"DecFileCMSEnvelope",
                                 u"DecFileCMSEnvelopeBySoftCert",
                                 u"SetSM2CSPList",
                                 u"GetLastErrorDesc"};
    // Odd ids are upper-cased (subtracting 32 maps 'a'..'z' to 'A'..'Z') and even ones are left as
    // written. So k = 1 looks up SELECTCERTIFICATE and k = 2 looks up GetSignCertInfo.
    for (DISPID k = 1; k <= 27; ++k) {
        std::u16string n = methods[k - 1];
        // Names are found without regard to case.
        for (auto& c : n)
            if (k % 2 && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        LPOLESTR one[] = {n.data()};
        ASSERT_EQ(control->GetIDsOfNames(IID_NULL, one, 1, 0x409, &id), 0);
        EXPECT_EQ(id, k);
    }
    std::u16string unknown = u"EnumCertificate";
    LPOLESTR bad[] = {unknown.data()};
    // An unknown name must also set id to DISPID_UNKNOWN, overwriting the 27 the loop left there.
    EXPECT_EQ(static_cast<uint32_t>(control->GetIDsOfNames(IID_NULL, bad, 1, 0x409, &id)),
              DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);

    // Argument count and coercion.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    DISPPARAMS one_arg{args, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    // 99 is a sentinel, so the check below shows that Invoke writes the argument error index.
    UINT arg_err = 99;
    // Id 3 is SignDataP1, which takes two strings, so a single argument fails the count check.
    EXPECT_EQ(static_cast<uint32_t>(control->Invoke(3, IID_NULL, 0x409, DISPATCH_METHOD, &one_arg,
                                                    &result, nullptr, &arg_err)),
              DISP_E_BADPARAMCOUNT);
    // rgvarg holds the last argument first. args[1] (VT_I4 7) goes to bstrSourceData and args[0]
    // (VT_NULL) goes to bstrHashAlg, where the mismatch is expected.
    args[0].vt = VT_NULL;
    args[1].vt = VT_I4;
    args[1].lVal = 7;
    DISPPARAMS two_args{args, nullptr, 2, 0};
    EXPECT_EQ(static_cast<uint32_t>(control->Invoke(3, IID_NULL, 0x409, DISPATCH_METHOD, &two_args,
                                                    &result, nullptr, &arg_err)),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 0u) << "the last argument (hash name) is rgvarg[0]";
    // Id 99 names no member, so the call fails even though the arguments are the same as above.
    EXPECT_EQ(static_cast<uint32_t>(control->Invoke(99, IID_NULL, 0x409, DISPATCH_METHOD, &two_args,
                                                    &result, nullptr, &arg_err)),
              DISP_E_MEMBERNOTFOUND);
    // A riid other than IID_NULL is refused with DISP_E_UNKNOWNINTERFACE, even with null
    // DISPPARAMS.
    EXPECT_EQ(static_cast<uint32_t>(control->Invoke(27, IID_IDispatch, 0x409, DISPATCH_METHOD,
                                                    nullptr, &result, nullptr, &arg_err)),
              DISP_E_UNKNOWNINTERFACE);

    // A failing method arrives as an exception with its code.
    script_result r = script_host::call(control.get(), u"getsigncertinfo", {u""});
    EXPECT_TRUE(r.exception);
    EXPECT_EQ(r.code, E_INVALIDARG);
    EXPECT_TRUE(r.description.empty());
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)),
              0);
    // Error info is declared for the control's own interface only: S_OK for IQuillbox and S_FALSE
    // for IDispatch.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IQuillbox), 0);
    EXPECT_EQ(static_cast<uint32_t>(support->InterfaceSupportsErrorInfo(IID_IDispatch)), S_FALSE);
    support->Release();
}

}  // namespace
}  // namespace velmora::control::testing
