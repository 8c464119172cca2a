// Templates of the seal types. They are NDEF sequences so that the library may stream
// them with indefinite lengths; the decoder takes both length forms for every
// constructed value anyway.
#include "core/seal_asn1.h"

// Each template lists its fields in encoding order, and IMPLEMENT_ASN1_FUNCTIONS generates the
// type's new, free, d2i and i2d functions from it. SESeal is the seal information followed by the
// signature information. The seal information nests the header, property info and picture info,
// and then an optional SEQUENCE OF ExtensionData that may be absent on decoding. The property cert
// field is a SEQUENCE OF OCTET STRING. All three dates are UTCTime, so a GeneralizedTime there
// fails to decode. Reordering fields in a template changes both the encoding and what decodes.
ASN1_NDEF_SEQUENCE(SES_Header) =
    {
        ASN1_SIMPLE(SES_Header, id, ASN1_IA5STRING),
        ASN1_SIMPLE(SES_Header, version, ASN1_INTEGER),
        ASN1_SIMPLE(SES_Header, vid, ASN1_IA5STRING),
} ASN1_NDEF_SEQUENCE_END(SES_Header)

        IMPLEMENT_ASN1_FUNCTIONS(SES_Header)

            ASN1_NDEF_SEQUENCE(SES_ESPropertyInfo) =
                {
                    ASN1_SIMPLE(SES_ESPropertyInfo, type, ASN1_INTEGER),
                    ASN1_SIMPLE(SES_ESPropertyInfo, name, ASN1_UTF8STRING),
                    ASN1_SEQUENCE_OF(SES_ESPropertyInfo, cert, ASN1_OCTET_STRING),
                    ASN1_SIMPLE(SES_ESPropertyInfo, createDate, ASN1_UTCTIME),
                    ASN1_SIMPLE(SES_ESPropertyInfo, validStart, ASN1_UTCTIME),
                    ASN1_SIMPLE(SES_ESPropertyInfo, validEnd, ASN1_UTCTIME),
} ASN1_NDEF_SEQUENCE_END(SES_ESPropertyInfo)

                    IMPLEMENT_ASN1_FUNCTIONS(SES_ESPropertyInfo)

                        ASN1_NDEF_SEQUENCE(SES_ESPictrueInfo) =
                            {
                                ASN1_SIMPLE(SES_ESPictrueInfo, type, ASN1_IA5STRING),
                                ASN1_SIMPLE(SES_ESPictrueInfo, data, ASN1_OCTET_STRING),
                                ASN1_SIMPLE(SES_ESPictrueInfo, width, ASN1_INTEGER),
                                ASN1_SIMPLE(SES_ESPictrueInfo, height, ASN1_INTEGER),
} ASN1_NDEF_SEQUENCE_END(SES_ESPictrueInfo)

                                IMPLEMENT_ASN1_FUNCTIONS(SES_ESPictrueInfo)

    // `critical` has no default here (unlike the X.509 Extension): a missing BOOLEAN
    // fails the decoding.
    ASN1_NDEF_SEQUENCE(ExtensionData) =
        {
            ASN1_SIMPLE(ExtensionData, extnID, ASN1_OBJECT),
            ASN1_SIMPLE(ExtensionData, critical, ASN1_BOOLEAN),
            ASN1_SIMPLE(ExtensionData, extnValue, ASN1_OCTET_STRING),
} ASN1_NDEF_SEQUENCE_END(ExtensionData)

            IMPLEMENT_ASN1_FUNCTIONS(ExtensionData)

                ASN1_NDEF_SEQUENCE(SES_SealInfo) =
                    {
                        ASN1_SIMPLE(SES_SealInfo, header, SES_Header),
                        ASN1_SIMPLE(SES_SealInfo, esId, ASN1_IA5STRING),
                        ASN1_SIMPLE(SES_SealInfo, propertyInfo, SES_ESPropertyInfo),
                        ASN1_SIMPLE(SES_SealInfo, pictureInfo, SES_ESPictrueInfo),
                        ASN1_SEQUENCE_OF_OPT(SES_SealInfo, extDatas, ExtensionData),
} ASN1_NDEF_SEQUENCE_END(SES_SealInfo)

                        IMPLEMENT_ASN1_FUNCTIONS(SES_SealInfo)

                            ASN1_NDEF_SEQUENCE(SES_SignInfo) =
                                {
                                    ASN1_SIMPLE(SES_SignInfo, cert, ASN1_OCTET_STRING),
                                    ASN1_SIMPLE(SES_SignInfo, sig_alg, ASN1_OBJECT),
                                    ASN1_SIMPLE(SES_SignInfo, sig_data, ASN1_BIT_STRING),
} ASN1_NDEF_SEQUENCE_END(SES_SignInfo)

                                    IMPLEMENT_ASN1_FUNCTIONS(SES_SignInfo)

                                        ASN1_NDEF_SEQUENCE(SESeal) =
                                            {
                                                ASN1_SIMPLE(SESeal, esealInfo, SES_SealInfo),
                                                ASN1_SIMPLE(SESeal, signInfo, SES_SignInfo),
} ASN1_NDEF_SEQUENCE_END(SESeal)

                                                IMPLEMENT_ASN1_FUNCTIONS(SESeal)
