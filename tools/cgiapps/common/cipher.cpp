// Cipher for secret settings: Blowfish's key schedule and block encryption
// over our own installation values, and the byte-wise feedback mode that
// CipherCrypt runs on top of them. See cipher.h for the installation file.
#include "cipher.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fileutil.h"
#include "log.h"
#include "strutil.h"
#include "sysutil.h"
#include "winenv.h"

namespace {

// Blowfish's published initial subkeys and first three substitution boxes:
// the hexadecimal digits of pi's fraction, in order.
const uint32_t kInitialP[18] = {
    0x243F6A88U, 0x85A308D3U, 0x13198A2EU, 0x03707344U, 0xA4093822U, 0x299F31D0U,
    0x082EFA98U, 0xEC4E6C89U, 0x452821E6U, 0x38D01377U, 0xBE5466CFU, 0x34E90C6CU,
    0xC0AC29B7U, 0xC97C50DDU, 0x3F84D5B5U, 0xB5470917U, 0x9216D5D9U, 0x8979FB1BU,
};

// Copied to the start of the box area (schedule offset 18); CipherRoundFunction indexes this box
// with the top byte of its input.
const uint32_t kInitialS1[256] = {
    0xD1310BA6U, 0x98DFB5ACU, 0x2FFD72DBU, 0xD01ADFB7U, 0xB8E1AFEDU, 0x6A267E96U,
    0xBA7C9045U, 0xF12C7F99U, 0x24A19947U, 0xB3916CF7U, 0x0801F2E2U, 0x858EFC16U,
    0x636920D8U, 0x71574E69U, 0xA458FEA3U, 0xF4933D7EU, 0x0D95748FU, 0x728EB658U,
    0x718BCD58U, 0x82154AEEU, 0x7B54A41DU, 0xC25A59B5U, 0x9C30D539U, 0x2AF26013U,
    0xC5D1B023U, 0x286085F0U, 0xCA417918U, 0xB8DB38EFU, 0x8E79DCB0U, 0x603A180EU,
    0x6C9E0E8BU, 0xB01E8A3EU, 0xD71577C1U, 0xBD314B27U, 0x78AF2FDAU, 0x55605C60U,
    0xE65525F3U, 0xAA55AB94U, 0x57489862U, 0x63E81440U, 0x55CA396AU, 0x2AAB10B6U,
    0xB4CC5C34U, 0x1141E8CEU, 0xA15486AFU, 0x7C72E993U, 0xB3EE1411U, 0x636FBC2AU,
    0x2BA9C55DU, 0x741831F6U, 0xCE5C3E16U, 0x9B87931EU, 0xAFD6BA33U, 0x6C24CF5CU,
    0x7A325381U, 0x28958677U, 0x3B8F4898U, 0x6B4BB9AFU, 0xC4BFE81BU, 0x66282193U,
    0x61D809CCU, 0xFB21A991U, 0x487CAC60U, 0x5DEC8032U, 0xEF845D5DU, 0xE98575B1U,
    0xDC262302U, 0xEB651B88U, 0x23893E81U, 0xD396ACC5U, 0x0F6D6FF3U, 0x83F44239U,
    0x2E0B4482U, 0xA4842004U, 0x69C8F04AU, 0x9E1F9B5EU, 0x21C66842U, 0xF6E96C9AU,
    0x670C9C61U, 0xABD388F0U, 0x6A51A0D2U, 0xD8542F68U, 0x960FA728U, 0xAB5133A3U,
    0x6EEF0B6CU, 0x137A3BE4U, 0xBA3BF050U, 0x7EFB2A98U, 0xA1F1651DU, 0x39AF0176U,
    0x66CA593EU, 0x82430E88U, 0x8CEE8619U, 0x456F9FB4U, 0x7D84A5C3U, 0x3B8B5EBEU,
    0xE06F75D8U, 0x85C12073U, 0x401A449FU, 0x56C16AA6U, 0x4ED3AA62U, 0x363F7706U,
    0x1BFEDF72U, 0x429B023DU, 0x37D0D724U, 0xD00A1248U, 0xDB0FEAD3U, 0x49F1C09BU,
    0x075372C9U, 0x80991B7BU, 0x25D479D8U, 0xF6E8DEF7U, 0xE3FE501AU, 0xB6794C3BU,
    0x976CE0BDU, 0x04C006BAU, 0xC1A94FB6U, 0x409F60C4U, 0x5E5C9EC2U, 0x196A2463U,
    0x68FB6FAFU, 0x3E6C53B5U, 0x1339B2EBU, 0x3B52EC6FU, 0x6DFC511FU, 0x9B30952CU,
    0xCC814544U, 0xAF5EBD09U, 0xBEE3D004U, 0xDE334AFDU, 0x660F2807U, 0x192E4BB3U,
    0xC0CBA857U, 0x45C8740FU, 0xD20B5F39U, 0xB9D3FBDBU, 0x5579C0BDU, 0x1A60320AU,
    0xD6A100C6U, 0x402C7279U, 0x679F25FEU, 0xFB1FA3CCU, 0x8EA5E9F8U, 0xDB3222F8U,
    0x3C7516DFU, 0xFD616B15U, 0x2F501EC8U, 0xAD0552ABU, 0x323DB5FAU, 0xFD238760U,
    0x53317B48U, 0x3E00DF82U, 0x9E5C57BBU, 0xCA6F8CA0U, 0x1A87562EU, 0xDF1769DBU,
    0xD542A8F6U, 0x287EFFC3U, 0xAC6732C6U, 0x8C4F5573U, 0x695B27B0U, 0xBBCA58C8U,
    0xE1FFA35DU, 0xB8F011A0U, 0x10FA3D98U, 0xFD2183B8U, 0x4AFCB56CU, 0x2DD1D35BU,
    0x9A53E479U, 0xB6F84565U, 0xD28E49BCU, 0x4BFB9790U, 0xE1DDF2DAU, 0xA4CB7E33U,
    0x62FB1341U, 0xCEE4C6E8U, 0xEF20CADAU, 0x36774C01U, 0xD07E9EFEU, 0x2BF11FB4U,
    0x95DBDA4DU, 0xAE909198U, 0xEAAD8E71U, 0x6B93D5A0U, 0xD08ED1D0U, 0xAFC725E0U,
    0x8E3C5B2FU, 0x8E7594B7U, 0x8FF6E2FBU, 0xF2122B64U, 0x8888B812U, 0x900DF01CU,
    0x4FAD5EA0U, 0x688FC31CU, 0xD1CFF191U, 0xB3A8C1ADU, 0x2F2F2218U, 0xBE0E1777U,
    0xEA752DFEU, 0x8B021FA1U, 0xE5A0CC0FU, 0xB56F74E8U, 0x18ACF3D6U, 0xCE89E299U,
    0xB4A84FE0U, 0xFD13E0B7U, 0x7CC43B81U, 0xD2ADA8D9U, 0x165FA266U, 0x80957705U,
    0x93CC7314U, 0x211A1477U, 0xE6AD2065U, 0x77B5FA86U, 0xC75442F5U, 0xFB9D35CFU,
    0xEBCDAF0CU, 0x7B3E89A0U, 0xD6411BD3U, 0xAE1E7E49U, 0x00250E2DU, 0x2071B35EU,
    0x226800BBU, 0x57B8E0AFU, 0x2464369BU, 0xF009B91EU, 0x5563911DU, 0x59DFA6AAU,
    0x78C14389U, 0xD95A537FU, 0x207D5BA2U, 0x02E5B9C5U, 0x83260376U, 0x6295CFA9U,
    0x11C81968U, 0x4E734A41U, 0xB3472DCAU, 0x7B14A94AU, 0x1B510052U, 0x9A532915U,
    0xD60F573FU, 0xBC9BC6E4U, 0x2B60A476U, 0x81E67400U, 0x08BA6FB5U, 0x571BE91FU,
    0xF296EC6BU, 0x2A0DD915U, 0xB6636521U, 0xE7B9F9B6U, 0xFF34052EU, 0xC5855664U,
    0x53B02D5DU, 0xA99F8FA1U, 0x08BA4799U, 0x6E85076AU,
};

// Copied to box offset 256; CipherRoundFunction indexes this box with bits 16 to 23 of its input.
const uint32_t kInitialS2[256] = {
    0x4B7A70E9U, 0xB5B32944U, 0xDB75092EU, 0xC4192623U, 0xAD6EA6B0U, 0x49A7DF7DU,
    0x9CEE60B8U, 0x8FEDB266U, 0xECAA8C71U, 0x699A17FFU, 0x5664526CU, 0xC2B19EE1U,
    0x193602A5U, 0x75094C29U, 0xA0591340U, 0xE4183A3EU, 0x3F54989AU, 0x5B429D65U,
    0x6B8FE4D6U, 0x99F73FD6U, 0xA1D29C07U, 0xEFE830F5U, 0x4D2D38E6U, 0xF0255DC1U,
    0x4CDD2086U, 0x8470EB26U, 0x6382E9C6U, 0x021ECC5EU, 0x09686B3FU, 0x3EBAEFC9U,
    0x3C971814U, 0x6B6A70A1U, 0x687F3584U, 0x52A0E286U, 0xB79C5305U, 0xAA500737U,
    0x3E07841CU, 0x7FDEAE5CU, 0x8E7D44ECU, 0x5716F2B8U, 0xB03ADA37U, 0xF0500C0DU,
    0xF01C1F04U, 0x0200B3FFU, 0xAE0CF51AU, 0x3CB574B2U, 0x25837A58U, 0xDC0921BDU,
    0xD19113F9U, 0x7CA92FF6U, 0x94324773U, 0x22F54701U, 0x3AE5E581U, 0x37C2DADCU,
    0xC8B57634U, 0x9AF3DDA7U, 0xA9446146U, 0x0FD0030EU, 0xECC8C73EU, 0xA4751E41U,
    0xE238CD99U, 0x3BEA0E2FU, 0x3280BBA1U, 0x183EB331U, 0x4E548B38U, 0x4F6DB908U,
    0x6F420D03U, 0xF60A04BFU, 0x2CB81290U, 0x24977C79U, 0x5679B072U, 0xBCAF89AFU,
    0xDE9A771FU, 0xD9930810U, 0xB38BAE12U, 0xDCCF3F2EU, 0x5512721FU, 0x2E6B7124U,
    0x501ADDE6U, 0x9F84CD87U, 0x7A584718U, 0x7408DA17U, 0xBC9F9ABCU, 0xE94B7D8CU,
    0xEC7AEC3AU, 0xDB851DFAU, 0x63094366U, 0xC464C3D2U, 0xEF1C1847U, 0x3215D908U,
    0xDD433B37U, 0x24C2BA16U, 0x12A14D43U, 0x2A65C451U, 0x50940002U, 0x133AE4DDU,
    0x71DFF89EU, 0x10314E55U, 0x81AC77D6U, 0x5F11199BU, 0x043556F1U, 0xD7A3C76BU,
    0x3C11183BU, 0x5924A509U, 0xF28FE6EDU, 0x97F1FBFAU, 0x9EBABF2CU, 0x1E153C6EU,
    0x86E34570U, 0xEAE96FB1U, 0x860E5E0AU, 0x5A3E2AB3U, 0x771FE71CU, 0x4E3D06FAU,
    0x2965DCB9U, 0x99E71D0FU, 0x803E89D6U, 0x5266C825U, 0x2E4CC978U, 0x9C10B36AU,
    0xC6150EBAU, 0x94E2EA78U, 0xA5FC3C53U, 0x1E0A2DF4U, 0xF2F74EA7U, 0x361D2B3DU,
    0x1939260FU, 0x19C27960U, 0x5223A708U, 0xF71312B6U, 0xEBADFE6EU, 0xEAC31F66U,
    0xE3BC4595U, 0xA67BC883U, 0xB17F37D1U, 0x018CFF28U, 0xC332DDEFU, 0xBE6C5AA5U,
    0x65582185U, 0x68AB9802U, 0xEECEA50FU, 0xDB2F953BU, 0x2AEF7DADU, 0x5B6E2F84U,
    0x1521B628U, 0x29076170U, 0xECDD4775U, 0x619F1510U, 0x13CCA830U, 0xEB61BD96U,
    0x0334FE1EU, 0xAA0363CFU, 0xB5735C90U, 0x4C70A239U, 0xD59E9E0BU, 0xCBAADE14U,
    0xEECC86BCU, 0x60622CA7U, 0x9CAB5CABU, 0xB2F3846EU, 0x648B1EAFU, 0x19BDF0CAU,
    0xA02369B9U, 0x655ABB50U, 0x40685A32U, 0x3C2AB4B3U, 0x319EE9D5U, 0xC021B8F7U,
    0x9B540B19U, 0x875FA099U, 0x95F7997EU, 0x623D7DA8U, 0xF837889AU, 0x97E32D77U,
    0x11ED935FU, 0x16681281U, 0x0E358829U, 0xC7E61FD6U, 0x96DEDFA1U, 0x7858BA99U,
    0x57F584A5U, 0x1B227263U, 0x9B83C3FFU, 0x1AC24696U, 0xCDB30AEBU, 0x532E3054U,
    0x8FD948E4U, 0x6DBC3128U, 0x58EBF2EFU, 0x34C6FFEAU, 0xFE28ED61U, 0xEE7C3C73U,
    0x5D4A14D9U, 0xE864B7E3U, 0x42105D14U, 0x203E13E0U, 0x45EEE2B6U, 0xA3AAABEAU,
    0xDB6C4F15U, 0xFACB4FD0U, 0xC742F442U, 0xEF6ABBB5U, 0x654F3B1DU, 0x41CD2105U,
    0xD81E799EU, 0x86854DC7U, 0xE44B476AU, 0x3D816250U, 0xCF62A1F2U, 0x5B8D2646U,
    0xFC8883A0U, 0xC1C7B6A3U, 0x7F1524C3U, 0x69CB7492U, 0x47848A0BU, 0x5692B285U,
    0x095BBF00U, 0xAD19489DU, 0x1462B174U, 0x23820E00U, 0x58428D2AU, 0x0C55F5EAU,
    0x1DADF43EU, 0x233F7061U, 0x3372F092U, 0x8D937E41U, 0xD65FECF1U, 0x6C223BDBU,
    0x7CDE3759U, 0xCBEE7460U, 0x4085F2A7U, 0xCE77326EU, 0xA6078084U, 0x19F8509EU,
    0xE8EFD855U, 0x61D99735U, 0xA969A7AAU, 0xC50C06C2U, 0x5A04ABFCU, 0x800BCADCU,
    0x9E447A2EU, 0xC3453484U, 0xFDD56705U, 0x0E1E9EC9U, 0xDB73DBD3U, 0x105588CDU,
    0x675FDA79U, 0xE3674340U, 0xC5C43465U, 0x713E38D8U, 0x3D28F89EU, 0xF16DFF20U,
    0x153E21E7U, 0x8FB03D4AU, 0xE6E39F2BU, 0xDB83ADF7U,
};

// Copied to box offset 512 and indexed with bits 8 to 15; the fourth box, indexed with the low
// byte, comes from the installation values instead.
const uint32_t kInitialS3[256] = {
    0xE93D5A68U, 0x948140F7U, 0xF64C261CU, 0x94692934U, 0x411520F7U, 0x7602D4F7U,
    0xBCF46B2EU, 0xD4A20068U, 0xD4082471U, 0x3320F46AU, 0x43B7D4B7U, 0x500061AFU,
    0x1E39F62EU, 0x97244546U, 0x14214F74U, 0xBF8B8840U, 0x4D95FC1DU, 0x96B591AFU,
    0x70F4DDD3U, 0x66A02F45U, 0xBFBC09ECU, 0x03BD9785U, 0x7FAC6DD0U, 0x31CB8504U,
    0x96EB27B3U, 0x55FD3941U, 0xDA2547E6U, 0xABCA0A9AU, 0x28507825U, 0x530429F4U,
    0x0A2C86DAU, 0xE9B66DFBU, 0x68DC1462U, 0xD7486900U, 0x680EC0A4U, 0x27A18DEEU,
    0x4F3FFEA2U, 0xE887AD8CU, 0xB58CE006U, 0x7AF4D6B6U, 0xAACE1E7CU, 0xD3375FECU,
    0xCE78A399U, 0x406B2A42U, 0x20FE9E35U, 0xD9F385B9U, 0xEE39D7ABU, 0x3B124E8BU,
    0x1DC9FAF7U, 0x4B6D1856U, 0x26A36631U, 0xEAE397B2U, 0x3A6EFA74U, 0xDD5B4332U,
    0x6841E7F7U, 0xCA7820FBU, 0xFB0AF54EU, 0xD8FEB397U, 0x454056ACU, 0xBA489527U,
    0x55533A3AU, 0x20838D87U, 0xFE6BA9B7U, 0xD096954BU, 0x55A867BCU, 0xA1159A58U,
    0xCCA92963U, 0x99E1DB33U, 0xA62A4A56U, 0x3F3125F9U, 0x5EF47E1CU, 0x9029317CU,
    0xFDF8E802U, 0x04272F70U, 0x80BB155CU, 0x05282CE3U, 0x95C11548U, 0xE4C66D22U,
    0x48C1133FU, 0xC70F86DCU, 0x07F9C9EEU, 0x41041F0FU, 0x404779A4U, 0x5D886E17U,
    0x325F51EBU, 0xD59BC0D1U, 0xF2BCC18FU, 0x41113564U, 0x257B7834U, 0x602A9C60U,
    0xDFF8E8A3U, 0x1F636C1BU, 0x0E12B4C2U, 0x02E1329EU, 0xAF664FD1U, 0xCAD18115U,
    0x6B2395E0U, 0x333E92E1U, 0x3B240B62U, 0xEEBEB922U, 0x85B2A20EU, 0xE6BA0D99U,
    0xDE720C8CU, 0x2DA2F728U, 0xD0127845U, 0x95B794FDU, 0x647D0862U, 0xE7CCF5F0U,
    0x5449A36FU, 0x877D48FAU, 0xC39DFD27U, 0xF33E8D1EU, 0x0A476341U, 0x992EFF74U,
    0x3A6F6EABU, 0xF4F8FD37U, 0xA812DC60U, 0xA1EBDDF8U, 0x991BE14CU, 0xDB6E6B0DU,
    0xC67B5510U, 0x6D672C37U, 0x2765D43BU, 0xDCD0E804U, 0xF1290DC7U, 0xCC00FFA3U,
    0xB5390F92U, 0x690FED0BU, 0x667B9FFBU, 0xCEDB7D9CU, 0xA091CF0BU, 0xD9155EA3U,
    0xBB132F88U, 0x515BAD24U, 0x7B9479BFU, 0x763BD6EBU, 0x37392EB3U, 0xCC115979U,
    0x8026E297U, 0xF42E312DU, 0x6842ADA7U, 0xC66A2B3BU, 0x12754CCCU, 0x782EF11CU,
    0x6A124237U, 0xB79251E7U, 0x06A1BBE6U, 0x4BFB6350U, 0x1A6B1018U, 0x11CAEDFAU,
    0x3D25BDD8U, 0xE2E1C3C9U, 0x44421659U, 0x0A121386U, 0xD90CEC6EU, 0xD5ABEA2AU,
    0x64AF674EU, 0xDA86A85FU, 0xBEBFE988U, 0x64E4C3FEU, 0x9DBC8057U, 0xF0F7C086U,
    0x60787BF8U, 0x6003604DU, 0xD1FD8346U, 0xF6381FB0U, 0x7745AE04U, 0xD736FCCCU,
    0x83426B33U, 0xF01EAB71U, 0xB0804187U, 0x3C005E5FU, 0x77A057BEU, 0xBDE8AE24U,
    0x55464299U, 0xBF582E61U, 0x4E58F48FU, 0xF2DDFDA2U, 0xF474EF38U, 0x8789BDC2U,
    0x5366F9C3U, 0xC8B38E74U, 0xB475F255U, 0x46FCD9B9U, 0x7AEB2661U, 0x8B1DDF84U,
    0x846A0E79U, 0x915F95E2U, 0x466E598EU, 0x20B45770U, 0x8CD55591U, 0xC902DE4CU,
    0xB90BACE1U, 0xBB8205D0U, 0x11A86248U, 0x7574A99EU, 0xB77F19B6U, 0xE0A9DC09U,
    0x662D09A1U, 0xC4324633U, 0xE85A1F02U, 0x09F0BE8CU, 0x4A99A025U, 0x1D6EFE10U,
    0x1AB93D1DU, 0x0BA5A4DFU, 0xA186F20FU, 0x2868F169U, 0xDCB7DA83U, 0x573906FEU,
    0xA1E2CE9BU, 0x4FCD7F52U, 0x50115E01U, 0xA70683FAU, 0xA002B5C4U, 0x0DE6D027U,
    0x9AF88C27U, 0x773F8641U, 0xC3604C06U, 0x61A806B5U, 0xF0177A28U, 0xC0F586E0U,
    0x006058AAU, 0x30DC7D62U, 0x11E69ED7U, 0x2338EA63U, 0x53C2DD94U, 0xC2C21634U,
    0xBBCBEE56U, 0x90BCB6DEU, 0xEBFC7DA1U, 0xCE591D76U, 0x6F05E409U, 0x4B7C0188U,
    0x39720A3DU, 0x7C927C24U, 0x86E3725FU, 0x724D9DB9U, 0x1AC15BB4U, 0xD39EB8FCU,
    0xED545578U, 0x08FCA5B5U, 0xD83D7CD3U, 0x4DAD0FC4U, 0x1E50EF5EU, 0xB161E6F8U,
    0xA28514D9U, 0x6C51133CU, 0x6FD5C7E7U, 0x56E14EC4U, 0x362ABFCEU, 0xDDC6C837U,
    0xD79A3234U, 0x92638212U, 0x670EFA8EU, 0x406000E0U,
};

// ---------------------------------------------------------------------------
// Installation values
// ---------------------------------------------------------------------------

// Clears memory that held key material so no copy outlives its use.
void Wipe(void* data, size_t length) {
  // The writes go through volatile, so they are observable and the compiler cannot drop them even
  // when the memory is freed or goes out of scope right after.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < length; i++) p[i] = 0;
}

// Guards LoadInstallation so it runs once per process, also when it fails: a missing or malformed
// file is reported once and never retried.
std::once_flag g_loadOnce;
// Read only while g_present is true, and written only once, inside the call_once.
CipherValues g_values;
bool g_present = false;

// The value of one hex digit in either case, or -1 for anything else, which makes NextHex reject
// the whole token.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tests a fixed set of the six C whitespace characters, so tokenizing does not depend on locale or
// on the sign of char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Walks the text token by token; a '#' at a token's start runs to the end of
// its line.
struct Tokens {
  // The cursor, moved past each token that Next returns.
  const char* p;
  // One past the last byte; the text need not end in a NUL because every read is bounded by this.
  const char* end;

  // The next token into *begin / *len; false at the end of the text.
  bool Next(const char** begin, size_t* len) {
    // Skips whitespace and comment lines until a token start or the end. A comment stops before
    // its '\n', which the next pass then skips as space.
    for (;;) {
      while (p < end && IsSpace(*p)) p++;
      if (p < end && *p == '#') {
        while (p < end && *p != '\n') p++;
        continue;
      }
      break;
    }
    // Here p is at a token start. The token runs to the next space or '#', so "key#note" yields
    // "key" and the rest of the line is skipped as a comment on the next call.
    if (p >= end) return false;
    *begin = p;
    while (p < end && !IsSpace(*p) && *p != '#') p++;
    *len = static_cast<size_t>(p - *begin);
    return true;
  }

  // The next token as exactly `digits` hex digits, most significant first.
  bool NextHex(size_t digits, uint8_t* bytes) {
    const char* t;
    size_t n;
    // The length must match exactly, so each box4 word needs all eight digits, leading zeros
    // included.
    if (!Next(&t, &n) || n != digits) return false;
    for (size_t i = 0; i < n; i += 2) {
      int hi = HexDigit(t[i]), lo = HexDigit(t[i + 1]);
      if (hi < 0 || lo < 0) return false;
      // Two digits make one byte, the first digit high: "1A2b" gives 0x1A, then 0x2B.
      bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
  }

  bool NextWord(uint32_t* word) {
    uint8_t b[4];
    // The bytes are joined most significant first: the token "0011AAFF" gives the word 0x0011AAFF.
    if (!NextHex(8, b)) return false;
    *word = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
  }
};

bool TokenIs(const char* t, size_t n, const char* word) {
  // Compares length and bytes exactly and with case, so neither "keys" nor "Key" matches "key".
  return n == strlen(word) && memcmp(t, word, n) == 0;
}

void LoadInstallation() {
  char path[MAX_PATH] = "";
  bool named;
  // A file named by the KIVO_CIPHER_FILE setting takes precedence over cipher.key in the common
  // data folder.
  if (const char* setting = PlatformGetSetting("KIVO_CIPHER_FILE")) {
    // named stays false unless StrCopy's result is below the buffer size, so a path that would be
    // cut short is never opened.
    named = StrCopy(path, setting, sizeof(path)) < sizeof(path);
  } else {
    named = SysGetCommonDataFolder(path, sizeof(path)) && StrCat(path, "cipher.key", sizeof(path)) < sizeof(path);
  }
  int32_t length = 0;
  // length receives the byte count, and the text is parsed by that count, not up to a NUL.
  char* text = named ? FileReadAll(path, &length) : nullptr;
  // Also reached when no path could be built; the message then shows whatever path holds at that
  // point.
  if (!text) {
    LogPrintf("error: cipher: can't read installation values <%s>", path);
    return;
  }
  CipherValues values;
  // Parses into a local first, so g_values is set only from a complete parse.
  if (!CipherParseValues(text, static_cast<size_t>(length), &values)) {
    LogPrintf("error: cipher: installation values <%s> are malformed", path);
  } else {
    g_values = values;
    g_present = true;
  }
  // Both the local copy and the file text held key material, so both are cleared before the buffer
  // is freed.
  Wipe(&values, sizeof(values));
  Wipe(text, static_cast<size_t>(length));
  free(text);
}

const CipherValues* Installation() {
  // Concurrent first callers block until the load has finished; later calls return at once. The
  // pointer refers to static storage that stays valid for the rest of the process.
  std::call_once(g_loadOnce, LoadInstallation);
  return g_present ? &g_values : nullptr;
}

// Reads four key bytes as one big-endian word, wrapping the index at keyLength. For a 3-byte key
// k0 k1 k2 this gives k0k1k2k0, then k1k2k0k1, because next carries over between calls.
uint32_t BigEndianWord(const uint8_t* key, int keyLength, int* next) {
  uint32_t word = 0;
  for (int i = 0; i < 4; i++) {
    word = word << 8 | key[*next];
    *next = (*next + 1) % keyLength;
  }
  return word;
}

// As the offsets show, the schedule holds 18 subkeys followed by four 256-word boxes; only the
// fourth box differs between installations.
void BuildSchedule(uint32_t* schedule, const uint8_t* key, int keyLength, const uint32_t* box4) {
  uint32_t* p = schedule;
  uint32_t* s = schedule + 18;
  memcpy(s, kInitialS1, sizeof(kInitialS1));
  memcpy(s + 256, kInitialS2, sizeof(kInitialS2));
  memcpy(s + 512, kInitialS3, sizeof(kInitialS3));
  memcpy(s + 768, box4, 256 * sizeof(uint32_t));
  int next = 0;
  // Folds key words into all 18 subkeys in turn, cycling through the key as often as needed.
  for (int i = 0; i < 18; i++) p[i] = kInitialP[i] ^ BigEndianWord(key, keyLength, &next);
  uint32_t left = 0, right = 0;
  // Encrypts a block that starts at zero, again and again, and each result replaces the next two
  // words from the start, subkeys first and then boxes. Each encryption already uses the words
  // replaced before it, so the order of this loop is part of the result.
  for (int i = 0; i < CIPHER_SCHEDULE_WORDS; i += 2) {
    CipherEncryptBlock(schedule, &left, &right);
    schedule[i] = left;
    schedule[i + 1] = right;
  }
}

}  // namespace

// The sections key, register and box4 may come in any order, each exactly once. An unknown token,
// a repeated section or a bad value makes the parse return 0, and *values is left untouched.
int CipherParseValues(const char* text, size_t length, CipherValues* values) {
  if (!text || !values) return 0;
  CipherValues parsed;
  bool haveKey = false, haveRegister = false, haveBox = false;
  Tokens tokens{text, text + length};
  const char* t;
  size_t n;
  while (tokens.Next(&t, &n)) {
    if (TokenIs(t, n, "key") && !haveKey) {
      // key takes a single token of 2 * CIPHER_KEY_SIZE hex digits.
      if (!tokens.NextHex(2 * CIPHER_KEY_SIZE, parsed.key)) return 0;
      haveKey = true;
    } else if (TokenIs(t, n, "register") && !haveRegister) {
      // register takes two 8-digit words, left then right; they are the starting state of
      // CipherCrypt's feedback register.
      if (!tokens.NextWord(&parsed.registerLeft) || !tokens.NextWord(&parsed.registerRight)) return 0;
      haveRegister = true;
    } else if (TokenIs(t, n, "box4") && !haveBox) {
      // box4 takes one 8-digit word token for each entry of the fourth box, in order.
      for (uint32_t& word : parsed.box4) {
        if (!tokens.NextWord(&word)) return 0;
      }
      haveBox = true;
    } else {
      return 0;
    }
  }
  // A missing section also fails the parse, even when the text held nothing wrong; *values is
  // written only after this check passes.
  if (!haveKey || !haveRegister || !haveBox) return 0;
  *values = parsed;
  Wipe(&parsed, sizeof(parsed));
  return 1;
}

// Triggers the one-time load on first use and returns 1 only when a complete set of values was
// parsed.
int CipherInstallationPresent() { return Installation() ? 1 : 0; }

const uint8_t* CipherSettingsKey() {
  // A fallback, so callers always get a readable pointer to CIPHER_KEY_SIZE bytes, zero-filled
  // when no installation was loaded.
  static const uint8_t kNoKey[CIPHER_KEY_SIZE] = {};
  const CipherValues* values = Installation();
  return values ? values->key : kNoKey;
}

uint32_t CipherRoundFunction(const uint32_t* schedule, uint32_t x) {
  const uint32_t* s = schedule + 18;
  // Splits x into its four bytes from the top down. For x = 0x11223344 it adds box1[0x11] and
  // box2[0x22], XORs box3[0x33] into the sum, then adds box4[0x44], all wrapping modulo 2^32.
  return ((s[x >> 24] + s[256 + (x >> 16 & 0xFF)]) ^ s[512 + (x >> 8 & 0xFF)]) + s[768 + (x & 0xFF)];
}

// Runs sixteen rounds; each XORs a subkey into the left half, XORs the round function of that half
// into the right half, then swaps the halves. The result is written back through the pointers in
// place.
void CipherEncryptBlock(const uint32_t* schedule, uint32_t* left, uint32_t* right) {
  uint32_t l = *left, r = *right;
  for (int i = 0; i < 16; i++) {
    l ^= schedule[i];
    r ^= CipherRoundFunction(schedule, l);
    uint32_t t = l;
    l = r;
    r = t;
  }
  // Undo the last exchange, then whiten with the last two subkeys.
  uint32_t t = l;
  l = r;
  r = t;
  r ^= schedule[16];
  l ^= schedule[17];
  *left = l;
  *right = r;
}

// Null pointers or a non-positive keyLength leave the schedule unwritten; without installation
// values the schedule is zeroed instead of built.
void CipherKeySchedule(uint32_t* schedule, const uint8_t* key, int keyLength) {
  if (!schedule || !key || keyLength <= 0) return;
  const CipherValues* values = Installation();
  if (!values) {
    memset(schedule, 0, CIPHER_SCHEDULE_WORDS * sizeof(uint32_t));
    return;
  }
  BuildSchedule(schedule, key, keyLength, values->box4);
}

// Runs the key stream over length bytes in place. Mode 0 treats data as plain text and any other
// mode as ciphered text, so running the same key with the opposite mode restores the bytes.
void CipherCrypt(const uint8_t* key, int keyLength, uint8_t* data, int length, int mode) {
  if (!key || keyLength <= 0 || !data || length <= 0) return;
  // Without installation values the data is overwritten with zeros rather than left as it was.
  const CipherValues* values = Installation();
  if (!values) {
    memset(data, 0, static_cast<size_t>(length));
    return;
  }
  uint32_t schedule[CIPHER_SCHEDULE_WORDS];
  BuildSchedule(schedule, key, keyLength, values->box4);
  // The register restarts from the installation values on every call, so the same key and data
  // always give the same output, and one message must be processed in a single call.
  uint32_t left = values->registerLeft, right = values->registerRight;
  for (int n = 0; n < length; n++) {
    CipherEncryptBlock(schedule, &left, &right);
    uint8_t in = data[n];
    // Only the low byte of the right half, taken after this byte's encryption, is XORed into the
    // data byte.
    uint8_t out = static_cast<uint8_t>(in ^ (right & 0xFF));
    data[n] = out;
    // Whichever way we run, the plain byte is what enters the register, so
    // both directions walk through the same register states.
    uint8_t plain = mode == 0 ? in : out;
    // Shifts the 64-bit register left by one byte across both halves. With left = 0x01020304,
    // right = 0x05060708 and plain byte 0xAA, left becomes 0x02030405 and right becomes
    // 0x060708AA.
    left = left << 8 | right >> 24;
    right = right << 8 | plain;
  }
  // The schedule derived from the key lives on the stack and is cleared before the call returns.
  Wipe(schedule, sizeof(schedule));
}
