// The interfaces of a scriptable control's interface map, with their IIDs and
// their methods in slot order. Structures the control never reads (client sites,
// monikers, format descriptions, advise sinks) are passed as opaque pointers.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/recording_dc.h"
#include "platform/win/dialog_types.h"
#include "platform/win/window_types.h"

// Each IID is built at compile time by velmora::com::guid, so the constants work in constant
// expressions and need no definition in a source file. A wrong character in a string changes which
// interface a query matches.
inline constexpr IID IID_IOleObject = velmora::com::guid("00000112-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceObject =
    velmora::com::guid("00000113-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleWindow = velmora::com::guid("00000114-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceActiveObject =
    velmora::com::guid("00000117-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceObjectWindowless =
    velmora::com::guid("1C2056CC-5EF4-101B-8BC8-00AA003E3B29");
inline constexpr IID IID_IOleControl = velmora::com::guid("B196B288-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IViewObject = velmora::com::guid("0000010D-0000-0000-C000-000000000046");
inline constexpr IID IID_IViewObject2 = velmora::com::guid("00000127-0000-0000-C000-000000000046");
inline constexpr IID IID_IViewObjectEx = velmora::com::guid("3AF24292-0C96-11CE-A0CF-00AA00600AB8");
inline constexpr IID IID_IDataObject = velmora::com::guid("0000010E-0000-0000-C000-000000000046");
inline constexpr IID IID_IQuickActivate =
    velmora::com::guid("CF51ED10-62FE-11CF-BF86-00A0C9034836");
inline constexpr IID IID_IProvideClassInfo =
    velmora::com::guid("B196B283-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IProvideClassInfo2 =
    velmora::com::guid("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
inline constexpr IID IID_IObjectSafety = velmora::com::guid("CB5BDC81-93C1-11CF-8F20-00805F2CD064");
// Interfaces a control may be asked for and that this one does not offer.
inline constexpr IID IID_IPersistPropertyBag =
    velmora::com::guid("37D84F60-42CB-11CE-8135-00AA004BB851");
inline constexpr IID IID_IPersistStreamInit =
    velmora::com::guid("7FD52380-4E07-101B-AE2D-08002B2EC713");
inline constexpr IID IID_IPersistStorage =
    velmora::com::guid("0000010A-0000-0000-C000-000000000046");
inline constexpr IID IID_IConnectionPointContainer =
    velmora::com::guid("B196B284-BAB4-101A-B69C-00AA00341D07");

using ULONG_PTR = uintptr_t;

// These are bit flags that the supported and enabled masks of IObjectSafety combine with OR, so a
// control safe for both reports 0x3.
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

// This is the aspect value that the aspect parameters of IOleObject, IViewObject and IViewObjectEx
// take for the control's normal view.
inline constexpr DWORD DVASPECT_CONTENT = 1;
// This is the kind argument of IProvideClassInfo2::GetGUID that asks for the IID of the default
// source (event) dispinterface.
inline constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

// An extent as cx and cy, in the form that SetExtent, GetExtent, GetNaturalExtent and the
// content-extent methods pass it.
struct SIZEL {
    LONG cx, cy;
};

// Opaque structures of the control protocols.
struct IDataObject;
// These are declared and never defined, so the control can hold and pass such pointers but cannot
// read through them; sizeof on them does not compile.
struct IMoniker;
struct IAdviseSink;
struct IEnumOLEVERB;
struct IEnumSTATDATA;
struct IEnumFORMATETC;
struct IDropTarget;
struct IOleInPlaceUIWindow;
struct FORMATETC;
struct STGMEDIUM;
struct CONTROLINFO;
struct QACONTAINER;
struct QACONTROL;
struct LOGPALETTE;
struct DVTARGETDEVICE;

// The container's site; the control only keeps a reference to it.
struct IOleClientSite : IUnknown {
  protected:
    // No method past IUnknown is declared, so only QueryInterface, AddRef and Release can be
    // called on the site through this type.
    ~IOleClientSite() = default;
};

// This is the base of the in-place interfaces below. Each of them derives singly from it, so its
// two methods take the first slots after IUnknown in every derived table, and a derived pointer
// also serves as an IOleWindow pointer.
struct IOleWindow : IUnknown {
    virtual HRESULT GetWindow(HWND* window) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL enter) = 0;

  protected:
    // The destructor is protected and non-virtual, as in every interface here, so deleting through
    // an interface pointer does not compile and objects end only through Release.
    ~IOleWindow() = default;
};

struct IOleInPlaceObject : IOleWindow {
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;

  protected:
    ~IOleInPlaceObject() = default;
};

// This adds message handling for a control without its own window. The handler's LRESULT goes out
// through result, apart from the HRESULT.
struct IOleInPlaceObjectWindowless : IOleInPlaceObject {
    virtual HRESULT OnWindowMessage(UINT message, WPARAM wparam, LPARAM lparam,
                                    LRESULT* result) = 0;
    virtual HRESULT GetDropTarget(IDropTarget** target) = 0;

  protected:
    ~IOleInPlaceObjectWindowless() = default;
};

// This derives from IOleWindow too, beside IOleInPlaceObject. An object implementing both has two
// separate IOleWindow bases, so the two IOleWindow pointers differ and each must be reached by its
// own cast path.
struct IOleInPlaceActiveObject : IOleWindow {
    virtual HRESULT TranslateAccelerator(MSG* message) = 0;
    virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
    virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
    virtual HRESULT ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frame) = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;

  protected:
    ~IOleInPlaceActiveObject() = default;
};

struct IOleControl : IUnknown {
    virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
    virtual HRESULT OnMnemonic(MSG* message) = 0;
    virtual HRESULT OnAmbientPropertyChange(DISPID id) = 0;
    virtual HRESULT FreezeEvents(BOOL freeze) = 0;

  protected:
    ~IOleControl() = default;
};

// There are twenty-one methods after IUnknown, and callers index the table by slot. Inserting,
// dropping or reordering one moves every later method. This GetExtent is not
// IViewObject2::GetExtent; the two live in different tables.
struct IOleObject : IUnknown {
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetHostNames(LPCOLESTR app, LPCOLESTR object) = 0;
    virtual HRESULT Close(DWORD save_option) = 0;
    virtual HRESULT SetMoniker(DWORD which, IMoniker* moniker) = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT InitFromData(IDataObject* data, BOOL creation, DWORD reserved) = 0;
    virtual HRESULT GetClipboardData(DWORD reserved, IDataObject** data) = 0;
    virtual HRESULT DoVerb(LONG verb, MSG* message, IOleClientSite* site, LONG index, HWND parent,
                           const RECT* position) = 0;
    virtual HRESULT EnumVerbs(IEnumOLEVERB** verbs) = 0;
    virtual HRESULT Update() = 0;
    virtual HRESULT IsUpToDate() = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetUserType(DWORD form, LPOLESTR* user_type) = 0;
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT Advise(IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT Unadvise(DWORD connection) = 0;
    virtual HRESULT EnumAdvise(IEnumSTATDATA** advise) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
    virtual HRESULT SetColorScheme(LOGPALETTE* palette) = 0;

  protected:
    ~IOleObject() = default;
};

struct IViewObject : IUnknown {
    // The continuation callback is a plain function pointer, and cont_arg is the ULONG_PTR meant
    // for it, wide enough to carry a pointer. The bounds are RECTL, with LONG edges.
    virtual HRESULT Draw(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* device,
                         HDC target_dc, HDC draw_dc, const RECTL* bounds,
                         const RECTL* window_bounds, BOOL (*cont)(ULONG_PTR),
                         ULONG_PTR cont_arg) = 0;
    virtual HRESULT GetColorSet(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* device,
                                HDC target_dc, LOGPALETTE** colors) = 0;
    virtual HRESULT Freeze(DWORD aspect, LONG index, void* aspect_info, DWORD* freeze) = 0;
    virtual HRESULT Unfreeze(DWORD freeze) = 0;
    virtual HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) = 0;
    virtual HRESULT GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) = 0;

  protected:
    ~IViewObject() = default;
};

// Each level of the view interfaces only appends slots, so an IViewObjectEx pointer is also usable
// where IID_IViewObject or IID_IViewObject2 was asked for.
struct IViewObject2 : IViewObject {
    virtual HRESULT GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, SIZEL* size) = 0;

  protected:
    ~IViewObject2() = default;
};

struct IViewObjectEx : IViewObject2 {
    virtual HRESULT GetRect(DWORD aspect, RECTL* rect) = 0;
    virtual HRESULT GetViewStatus(DWORD* status) = 0;
    virtual HRESULT QueryHitPoint(DWORD aspect, const RECT* bounds, POINT location, LONG close_hint,
                                  DWORD* hit) = 0;
    virtual HRESULT QueryHitRect(DWORD aspect, const RECT* bounds, const RECT* location,
                                 LONG close_hint, DWORD* hit) = 0;
    virtual HRESULT GetNaturalExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device,
                                     HDC target_dc, void* extent_info, SIZEL* size) = 0;

  protected:
    ~IViewObjectEx() = default;
};

// This is listed with the opaque structures above but defined here in full, so code holding one
// can call its methods, for example on the pointer InitFromData receives.
struct IDataObject : IUnknown {
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink,
                            DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** advise) = 0;

  protected:
    ~IDataObject() = default;
};

// QACONTAINER and QACONTROL stay opaque, so an implementation of QuickActivate cannot read their
// fields through these declarations alone.
struct IQuickActivate : IUnknown {
    virtual HRESULT QuickActivate(QACONTAINER* container, QACONTROL* control) = 0;
    virtual HRESULT SetContentExtent(SIZEL* size) = 0;
    virtual HRESULT GetContentExtent(SIZEL* size) = 0;

  protected:
    ~IQuickActivate() = default;
};

struct IProvideClassInfo : IUnknown {
    virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;

  protected:
    ~IProvideClassInfo() = default;
};

struct IProvideClassInfo2 : IProvideClassInfo {
    virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;

  protected:
    ~IProvideClassInfo2() = default;
};

// Both methods work per interface, with iid naming the one the options concern. In
// SetInterfaceSafetyOptions, mask selects which INTERFACESAFE bits change and enabled gives their
// new values.
struct IObjectSafety : IUnknown {
    virtual HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) = 0;

  protected:
    ~IObjectSafety() = default;
};
