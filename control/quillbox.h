// CQuillbox: the scriptable control of Velmora. One COM identity with the interface
// map IQuillbox, IDispatch, IViewObjectEx, IViewObject2, IViewObject,
// IOleInPlaceObjectWindowless, IOleInPlaceObject, IOleWindow,
// IOleInPlaceActiveObject, IOleControl, IOleObject, ISupportErrorInfo,
// IQuickActivate, IDataObject, IProvideClassInfo, IProvideClassInfo2 and
// IObjectSafety; created plain or aggregated, counted in the module's lock count.
//
// The object holds no state of the methods: certificates, the current certificate
// and last_error are process-wide (control_state.h). Its own state is the OLE
// protocol's (client site, extent, activation) and its scripting-safety options.
#pragma once

#include <string>

#include "control/quillbox_interface.h"
#include "platform/com/control_interfaces.h"

namespace velmora::control {

// What the framework hands to OnDraw.
struct ATL_DRAWINFO {
    UINT cbSize;
    DWORD dwDrawAspect;
    LONG lindex;
    DVTARGETDEVICE* ptd;
    HDC hicTargetDev;
    HDC hdcDraw;
    // OnDraw draws its frame and name into this rectangle and clips to it. It is a pointer, so the
    // structure refers to a rectangle held by the caller rather than owning one.
    const RECTL* prcBounds;
    const RECTL* prcWBounds;
    BOOL bOptimize;
    BOOL bZoomed;
    // When TRUE, the bounds are in HIMETRIC units of 0.01 mm, the same unit as extent_, rather
    // than device units.
    BOOL bRectInHimetric;
    // ZoomNum over ZoomDen gives the zoom ratio on each axis; for example 2 over 1 draws at double
    // size. It is meaningful when bZoomed is TRUE.
    SIZEL ZoomNum;
    SIZEL ZoomDen;
};

// Window messages of the control's message map.
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_MOUSEACTIVATE = 0x0021;
// 0x0400 + 0x1C00 = 0x2000, so a reflected WM_PAINT arrives as 0x2000 + 0x000F = 0x200F.
// ProcessWindowMessage's reflection handler sees messages in this range.
inline constexpr UINT OCM__BASE = 0x0400 + 0x1C00;  // reflected messages: OCM__BASE + message

// Every interface in the map is reached through one of these bases. IDispatch comes through
// IQuillbox, since the dispatch methods below override it. IViewObject and IViewObject2 come
// through IViewObjectEx, IOleWindow and IOleInPlaceObject through IOleInPlaceObjectWindowless, and
// IProvideClassInfo through IProvideClassInfo2. So each vtable's IUnknown slots land on the
// delegating QueryInterface, AddRef and Release below.
class CQuillbox final : public IQuillbox,
                        public IViewObjectEx,
                        public IOleInPlaceObjectWindowless,
                        public IOleInPlaceActiveObject,
                        public IOleControl,
                        public IOleObject,
                        public ISupportErrorInfo,
                        public IQuickActivate,
                        public IDataObject,
                        public IProvideClassInfo2,
                        public IObjectSafety {
  public:
    // Window traits: WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN.
    static constexpr DWORD window_style = 0x56000000;
    // No extended window style bits are set.
    static constexpr DWORD window_ex_style = 0;
    // The generated class name "ATL:%p" of the window class information.
    static std::u16string window_class_name();

    // A new object asked for `iid`: plain, or aggregated by `outer`, when only
    // IID_IUnknown may be asked for (CLASS_E_NOAGGREGATION). E_POINTER for a null
    // output, E_OUTOFMEMORY.
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

    // The control's own drawing: its frame and its name, clipped to the bounds.
    HRESULT OnDraw(ATL_DRAWINFO& di);

    // The message map: the framework's control handlers, then the default
    // reflection handler; TRUE when one of them handled the message.
    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                              LRESULT& result, DWORD map_id = 0);

    // IUnknown: delegates to the controlling unknown (the aggregator, if any).
    HRESULT QueryInterface(REFIID iid, void** object) override;
    // AddRef and Release forward to controlling_. When the object is aggregated, the aggregator's
    // count moves, not refs_. When it is not aggregated, controlling_ is &inner_, so the same
    // count is reached.
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch, through the registered type library.
    HRESULT GetTypeInfoCount(UINT* count) override;
    // The type information comes from the registered type library named in the IDispatch comment;
    // type_info_ starts null.
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepinfo, UINT* arg_err) override;

    // IQuillbox (quillbox_methods.cpp).
    HRESULT SelectCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                              BSTR bstrSerialNumFilter, BSTR* pbstrSubjectDN) override;
    HRESULT GetSignCertInfo(BSTR bstrInfoType, BSTR* pbstrInfoContent) override;
    HRESULT SignDataP1(BSTR bstrSourceData, BSTR bstrHashAlg, BSTR* pbstrSignature) override;
    HRESULT SignDataP7(BSTR bstrSourceData, BSTR bstrHashAlg, VARIANT_BOOL bWithSourceData,
                       BSTR* pbstrSignature) override;
    HRESULT SignDataP1BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                 BSTR bstrSoftCertType, BSTR bstrSourceData, BSTR bstrHashAlg,
                                 BSTR* pbstrSignature) override;
    HRESULT SignDataP7BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                 BSTR bstrSoftCertType, BSTR bstrSourceData, BSTR bstrHashAlg,
                                 VARIANT_BOOL bWithSourceData, BSTR* pbstrSignature) override;
    HRESULT VerifyDataSignatureP1(BSTR bstrSignature, BSTR bstrSignatureType, BSTR bstrSourceData,
                                  BSTR bstrHashAlg, BSTR bstrBase64CertContent,
                                  VARIANT_BOOL* pbSuccess) override;
    HRESULT VerifyDataSignatureP7Attached(BSTR bstrSignature, BSTR bstrSignatureType,
                                          VARIANT_BOOL* pbSuccess) override;
    HRESULT VerifyDataSignatureP7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                          BSTR bstrSourceData, VARIANT_BOOL* pbSuccess) override;
    HRESULT SignFileP1(BSTR bstrSourceFile, BSTR bstrHashAlg, BSTR* pbstrSignature) override;
    HRESULT SignFileP7Detached(BSTR bstrSourceFile, BSTR bstrHashAlg,
                               BSTR* pbstrSignature) override;
    HRESULT SignFileP1BySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                 BSTR bstrSoftCertType, BSTR bstrSourceFile, BSTR bstrHashAlg,
                                 BSTR* pbstrSignature) override;
    HRESULT SignFileP7DetachedBySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                         BSTR bstrSoftCertType, BSTR bstrSourceFile,
                                         BSTR bstrHashAlg, BSTR* pbstrSignature) override;
    HRESULT VerifyFileSignatureP1(BSTR bstrSignature, BSTR bstrSignatureType, BSTR bstrSourceFile,
                                  BSTR bstrHashAlg, BSTR bstrBase64CertContent,
                                  VARIANT_BOOL* pbSuccess) override;
    HRESULT VerifyFileSignatureP7Detached(BSTR bstrSignature, BSTR bstrSignatureType,
                                          BSTR bstrSourceFile, VARIANT_BOOL* pbSuccess) override;
    // Chooses the certificate that the envelope methods without a certificate argument encrypt
    // for. The envelope test selects with the subject filter "CN=Dana" before calling
    // EncDataCMSEnvelope.
    HRESULT SelectEncCertificate(BSTR bstrSubjectDNFilter, BSTR bstrIssuerDNFilter,
                                 BSTR bstrSerialNumFilter, BSTR* pbstrSubjectDN) override;
    // Reports on the current encryption certificate. After DecDataCMSEnvelope, the certificate
    // that the envelope chose stays current, and the test reads it back with "subjectdn".
    HRESULT GetEncCertInfo(BSTR bstrInfoType, BSTR* pbstrInfoContent) override;
    // The envelope comes back as base64 text. The envelope methods file passes an empty subject,
    // so the core encrypts for the selected certificate.
    HRESULT EncDataCMSEnvelope(BSTR bstrMessage, BSTR bstrEncryptAlg, BSTR* pbstrEnvelope) override;
    HRESULT EncDataCMSEnvelopeByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                     BSTR bstrMessage, BSTR bstrEncryptAlg,
                                     BSTR* pbstrEnvelope) override;
    // Needs no prior selection: the store certificate is chosen from the envelope itself.
    HRESULT DecDataCMSEnvelope(BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                               BSTR* pbstrMessage) override;
    // Takes the key from a certificate file and its password instead of from the store.
    HRESULT DecDataCMSEnvelopeBySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                         BSTR bstrEnvelope, BSTR bstrEnvelopeType,
                                         BSTR* pbstrMessage) override;
    // Writes bstrEncryptedFile. If that file already exists, the call fails and *pbSuccess is not
    // written, as the file test checks.
    HRESULT EncFileCMSEnvelope(BSTR bstrSourceFile, BSTR bstrEncryptAlg, BSTR bstrEncryptedFile,
                               VARIANT_BOOL* pbSuccess) override;
    HRESULT EncFileCMSEnvelopeByCert(BSTR bstrBase64CertContent, BSTR bstrCertType,
                                     BSTR bstrSourceFile, BSTR bstrEncryptAlg,
                                     BSTR bstrEncryptedFile, VARIANT_BOOL* pbSuccess) override;
    HRESULT DecFileCMSEnvelope(BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                               BSTR bstrPlainTextFile, VARIANT_BOOL* pbSuccess) override;
    HRESULT DecFileCMSEnvelopeBySoftCert(BSTR bstrSoftCertFileName, BSTR bstrSoftCertPassword,
                                         BSTR bstrEncryptedFile, BSTR bstrEnvelopeType,
                                         BSTR bstrPlainTextFile, VARIANT_BOOL* pbSuccess) override;
    HRESULT SetSM2CSPList(BSTR bstrSM2CSPList, VARIANT_BOOL* pbSuccess) override;
    // The methods in the envelope file call set_last_error(0) after their argument checks pass.
    // Because last_error is process-wide, the description read here belongs to the latest such
    // call made through any instance.
    HRESULT GetLastErrorDesc(BSTR* pbstrErrorDesc) override;

    // IViewObject, IViewObject2, IViewObjectEx.
    HRESULT Draw(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* device, HDC target_dc,
                 HDC draw_dc, const RECTL* bounds, const RECTL* window_bounds,
                 BOOL (*cont)(ULONG_PTR), ULONG_PTR cont_arg) override;
    HRESULT GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE**) override;
    HRESULT Freeze(DWORD, LONG, void*, DWORD*) override;
    HRESULT Unfreeze(DWORD) override;
    HRESULT SetAdvise(DWORD, DWORD, IAdviseSink*) override;
    HRESULT GetAdvise(DWORD*, DWORD*, IAdviseSink**) override;
    // This overloads IOleObject::GetExtent further down. The two interfaces' slots resolve to
    // different methods because their parameter lists differ.
    HRESULT GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, SIZEL* size) override;
    HRESULT GetRect(DWORD, RECTL*) override;
    HRESULT GetViewStatus(DWORD* status) override;
    HRESULT QueryHitPoint(DWORD aspect, const RECT* bounds, POINT location, LONG,
                          DWORD* hit) override;
    HRESULT QueryHitRect(DWORD aspect, const RECT* bounds, const RECT* location, LONG,
                         DWORD* hit) override;
    // extent_ is the only size field and holds both the natural and the current extent.
    HRESULT GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, void*, SIZEL* size) override;

    // IOleWindow, IOleInPlaceObject, IOleInPlaceObjectWindowless.
    HRESULT GetWindow(HWND* window) override;
    HRESULT ContextSensitiveHelp(BOOL) override;
    HRESULT InPlaceDeactivate() override;
    HRESULT UIDeactivate() override;
    HRESULT SetObjectRects(const RECT* position, const RECT* clip) override;
    HRESULT ReactivateAndUndo() override;
    // The container hands window messages here when the control runs without a window of its own.
    HRESULT OnWindowMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;
    HRESULT GetDropTarget(IDropTarget** target) override;

    // IOleInPlaceActiveObject.
    HRESULT TranslateAccelerator(MSG* message) override;
    HRESULT OnFrameWindowActivate(BOOL) override;
    HRESULT OnDocWindowActivate(BOOL) override;
    HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override;
    HRESULT EnableModeless(BOOL) override;

    // IOleControl.
    HRESULT GetControlInfo(CONTROLINFO* info) override;
    HRESULT OnMnemonic(MSG*) override;
    HRESULT OnAmbientPropertyChange(DISPID) override;
    HRESULT FreezeEvents(BOOL freeze) override;

    // IOleObject.
    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT SetHostNames(LPCOLESTR, LPCOLESTR) override;
    HRESULT Close(DWORD save_option) override;
    HRESULT SetMoniker(DWORD, IMoniker*) override;
    HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override;
    HRESULT InitFromData(IDataObject*, BOOL, DWORD) override;
    HRESULT GetClipboardData(DWORD, IDataObject**) override;
    HRESULT DoVerb(LONG verb, MSG*, IOleClientSite*, LONG, HWND, const RECT*) override;
    HRESULT EnumVerbs(IEnumOLEVERB**) override;
    HRESULT Update() override;
    HRESULT IsUpToDate() override;
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetUserType(DWORD, LPOLESTR*) override;
    // The size is stored in extent_, in HIMETRIC like the initial 5080 by 5080.
    HRESULT SetExtent(DWORD aspect, SIZEL* size) override;
    // This is the IOleObject overload; it has the same name as the IViewObject2 GetExtent above
    // but a different signature.
    HRESULT GetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT Advise(IAdviseSink*, DWORD*) override;
    HRESULT Unadvise(DWORD) override;
    HRESULT EnumAdvise(IEnumSTATDATA**) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;
    HRESULT SetColorScheme(LOGPALETTE*) override;

    // ISupportErrorInfo: S_OK for IQuillbox only.
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // IQuickActivate.
    HRESULT QuickActivate(QACONTAINER*, QACONTROL*) override;
    // The content extent is also given as a SIZEL in HIMETRIC units.
    HRESULT SetContentExtent(SIZEL* size) override;
    HRESULT GetContentExtent(SIZEL* size) override;

    // IDataObject: no data formats.
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override;
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override;
    HRESULT QueryGetData(FORMATETC*) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override;
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override;
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override;
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override;
    HRESULT DUnadvise(DWORD) override;
    HRESULT EnumDAdvise(IEnumSTATDATA**) override;

    // IProvideClassInfo, IProvideClassInfo2 (no event interface).
    HRESULT GetClassInfo(ITypeInfo** info) override;
    HRESULT GetGUID(DWORD kind, GUID* guid) override;

    // IObjectSafety: safe for untrusted callers, never for untrusted data.
    HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override;
    // Changes only the bits selected by mask. safety_options_ is a single DWORD for the whole
    // object, so options enabled for one iid are shared by every interface.
    HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override;

  private:
    // The non-delegating unknown: the object's own reference count and interface map.
    struct inner_unknown final : IUnknown {
        // Back-pointer from the embedded inner_ to the enclosing object, because a member struct
        // cannot otherwise reach the object's fields.
        CQuillbox* self;
        // This is the object's own interface map. An aggregator calls this one directly, while the
        // public QueryInterface goes to the aggregator first.
        HRESULT QueryInterface(REFIID iid, void** object) override;
        // Only this pair counts in refs_. The class's public AddRef and Release reach it only when
        // controlling_ is &inner_, that is, when the object is not aggregated.
        ULONG AddRef() override;
        ULONG Release() override;
    };

    // Depending on outer, controlling_ becomes either the aggregator or &inner_.
    explicit CQuillbox(IUnknown* outer);
    // Private, so outside code can end the object's life only through its reference count.
    ~CQuillbox();
    HRESULT type_info(ITypeInfo** info);

    // Embedded rather than allocated, so the non-delegating unknown lives exactly as long as the
    // object. An aggregating creator is handed this unknown, which is why only IID_IUnknown may be
    // asked for in that case.
    inner_unknown inner_;
    IUnknown* controlling_;  // the aggregator, or &inner_
    ULONG refs_ = 0;         // single-threaded apartment: no interlocking
    // Starts at 0, so no safety option is enabled until a container calls
    // SetInterfaceSafetyOptions.
    DWORD safety_options_ = 0;
    velmora::com::com_ptr<IOleClientSite> client_site_;
    // 5080 × 0.01 mm = 50.8 mm, so the control starts two inches square.
    SIZEL extent_{5080, 5080};  // HIMETRIC, natural and current
    // Starts false, so a new object is not in place active.
    bool in_place_active_ = false;
    // A raw pointer, unlike client_site_, so no com_ptr releases it automatically.
    ITypeInfo* type_info_ = nullptr;
};

}  // namespace velmora::control
