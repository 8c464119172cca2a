// ASN.1 types of the electronic seals stored in files on USB keys, as crypto-library
// templates. The system only decodes them (the seal picture is what it reads);
// decoding accepts definite and indefinite lengths. All tags are universal:
//
//   SES_Header         ::= SEQUENCE { id IA5String, version INTEGER, vid IA5String }
//   SES_ESPropertyInfo ::= SEQUENCE { type INTEGER, name UTF8String,
//                                     cert SEQUENCE OF OCTET STRING,   -- may be empty
//                                     createDate UTCTime, validStart UTCTime, validEnd UTCTime }
//   SES_ESPictrueInfo  ::= SEQUENCE { type IA5String, data OCTET STRING,
//                                     width INTEGER, height INTEGER }
//   ExtensionData      ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN,
//                                     extnValue OCTET STRING }   -- critical required
//   SES_SealInfo       ::= SEQUENCE { header SES_Header, esId IA5String,
//                                     propertyInfo SES_ESPropertyInfo,
//                                     pictureInfo SES_ESPictrueInfo,
//                                     extDatas SEQUENCE OF ExtensionData OPTIONAL }
//   SES_SignInfo       ::= SEQUENCE { cert OCTET STRING, sig_alg OBJECT IDENTIFIER,
//                                     sig_data BIT STRING }
//   SESeal             ::= SEQUENCE { esealInfo SES_SealInfo, signInfo SES_SignInfo }
//
// (The type name SES_ESPictrueInfo is spelled so in the seal format.) A decoded
// SESeal is released with SESeal_free, which releases every nested record.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/safestack.h>

#include "gmext/ossl_ptr.h"

struct SES_Header {
    ASN1_IA5STRING* id;
    ASN1_INTEGER* version;
    ASN1_IA5STRING* vid;
};

struct SES_ESPropertyInfo {
    ASN1_INTEGER* type;
    ASN1_UTF8STRING* name;
    STACK_OF(ASN1_STRING) * cert;  // the OCTET STRINGs of the certificates
    ASN1_UTCTIME* createDate;
    ASN1_UTCTIME* validStart;
    ASN1_UTCTIME* validEnd;
};

struct SES_ESPictrueInfo {
    ASN1_IA5STRING* type;
    ASN1_OCTET_STRING* data;  // the seal picture
    ASN1_INTEGER* width;
    ASN1_INTEGER* height;
};

struct ExtensionData {
    ASN1_OBJECT* extnID;
    ASN1_BOOLEAN critical;
    ASN1_OCTET_STRING* extnValue;
};

DEFINE_STACK_OF(ExtensionData)

struct SES_SealInfo {
    SES_Header* header;
    ASN1_IA5STRING* esId;
    SES_ESPropertyInfo* propertyInfo;
    SES_ESPictrueInfo* pictureInfo;
    STACK_OF(ExtensionData) * extDatas;  // null when absent
};

struct SES_SignInfo {
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* sig_alg;
    ASN1_BIT_STRING* sig_data;
};

struct SESeal {
    SES_SealInfo* esealInfo;
    SES_SignInfo* signInfo;
};

DECLARE_ASN1_FUNCTIONS(SES_Header)
DECLARE_ASN1_FUNCTIONS(SES_ESPropertyInfo)
DECLARE_ASN1_FUNCTIONS(SES_ESPictrueInfo)
DECLARE_ASN1_FUNCTIONS(ExtensionData)
DECLARE_ASN1_FUNCTIONS(SES_SealInfo)
DECLARE_ASN1_FUNCTIONS(SES_SignInfo)
DECLARE_ASN1_FUNCTIONS(SESeal)

// Owner of a decoded seal (gmext::ossl_ptr<SESeal>).
namespace velmora::gmext {
template <>
struct ossl_deleter<SESeal> {
    void operator()(SESeal* p) const noexcept { SESeal_free(p); }
};
}  // namespace velmora::gmext
