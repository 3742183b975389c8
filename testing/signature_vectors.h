// A key pair's public half, another public key, and signatures over
// signature_image(), made once by `minisign -G -W` and `minisign -S [-l] -t`:
// a check that needs no minisign at run time (Windows, the fuzz target).
// The secret keys were thrown away.
#ifndef VESK_SIGNATURE_VECTORS_H
#define VESK_SIGNATURE_VECTORS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vectors {

const size_t IMAGE_LEN = 1000;
const char KEY_ID[] = "790DDA6FCBF46FB5";
const char PUB[] = "untrusted comment: minisign public key 790DDA6FCBF46FB5\n"
                   "RWS1b/TLb9oNeXClzBiQ0K0ig5y5n4OHrzZgqmqKIFDcfMaQCav848vS\n";
const char OTHER_PUB[] = "untrusted comment: minisign public key 32CB1C6EDD2B841B\n"
                         "RWQbhCvdbhzLMg9Mlk9HjpxrA0KakrvIJ9ZIvKIpddLaND8K5m5ASVub\n";

#define VESK_VECTOR_HEAD "untrusted comment: signature from minisign secret key\n"
#define VESK_VECTOR_HASHED \
    "RUS1b/TLb9oNeRVWDsgt1g+Bw97MDWbbZweJFPmmtNLEgOCqHhLUrzikYvy2WglwdJ2Qw6/qG160dX+AhK6VzDFp1biaRWGzwg8=\n"

// -t 'product=vesk version=1.3.0'
const char SIG_HASHED[] = VESK_VECTOR_HEAD VESK_VECTOR_HASHED "trusted comment: product=vesk version=1.3.0\n"
                                                              "H1DEoRfEtm37N973m+RWNIifPBg++LkFN6ZGKPV/pzq6UOXi2B2ea0Zw"
                                                              "jQQ7PtnLxIn+YH3JWAQo3IVg2adbAg==\n";
// -l -t 'product=vesk version=1.3.0'
const char SIG_LEGACY[] = VESK_VECTOR_HEAD
    "RWS1b/TLb9oNeYI1wfO2sekPiGk7yFkhyI4+vCuUFCfLs/v6URLJQkayFmlIlXgH8uUg+KlifgN+k9rxxFzbhb5ZMDLhcpJNeQo=\n"
    "trusted comment: product=vesk version=1.3.0\n"
    "EZJJEdVKEfo6kc7YnbPFz1fJmPKEvmMmqQsuvBIqaWQjcolopVr8EZgguFVXSWFhA0jUl15zNKfDD0HyIqroCQ==\n";
// -t 'version=1.3.0'
const char SIG_NO_PRODUCT[] =
    VESK_VECTOR_HEAD VESK_VECTOR_HASHED "trusted comment: version=1.3.0\n"
                                        "kJeWCdWvmeT6h4O+HNOQItuZIo4KdMZEH1ldcvoXffj5SY1lq2bIU"
                                        "fd4E7kHiQmX4wgrBawAThh7rgHShrr5Cg==\n";
// -t 'product=other version=1.3.0'
const char SIG_OTHER_PRODUCT[] = VESK_VECTOR_HEAD VESK_VECTOR_HASHED
    "trusted comment: product=other version=1.3.0\n"
    "QvZArIYzMtHlQPgcToh9Jn1NHowR8IXTRRgbbsTwxy3xQpHWdoMFDiecjA2KqRraLHKahP3Iyx1jF2QDYUZtAw==\n";

#undef VESK_VECTOR_HEAD
#undef VESK_VECTOR_HASHED

// The signed image: byte i is i * 7 + 3.
inline std::vector<uint8_t> signature_image()
{
    std::vector<uint8_t> image(IMAGE_LEN);
    for (size_t i = 0; i < IMAGE_LEN; i++)
        image[i] = (uint8_t)(i * 7 + 3);
    return image;
}

} // namespace vectors

#endif
