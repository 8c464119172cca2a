// The system message table: the texts of the codes the system returns or passes
// through. English texts are Windows' own; the Chinese ones are those a Chinese
// (simplified) Windows shows, so that the service's default language finds a text
// for code 0 and for the platform codes as it would there.

#include "platform/win/system_messages.h"

namespace velmora::win {

namespace {

// One system code with its English and Chinese texts; entries below turns each row into two
// message entries, so a code listed here always has both languages.
struct pair_row {
    uint32_t id;
    const char16_t* english;
    const char16_t* chinese;
};

// Win32 codes come first, then HRESULT-style codes with the high bit set. Each text ends in CR LF,
// which the test checks for every code the sources define. A Win32 code in its HRESULT form
// (0x8007xxxx) has no row of its own: it is looked up by its low 16 bits, so 0x80070005 finds row
// 5. Row 317 keeps the inserts %1 and %2 in both languages. A code defined in the tree without a
// row here makes that test fail.
constexpr pair_row k_rows[] = {
    {0, u"The operation completed successfully.\r\n", u"操作成功完成。\r\n"},
    {1, u"Incorrect function.\r\n", u"函数不正确。\r\n"},
    {2, u"The system cannot find the file specified.\r\n", u"系统找不到指定的文件。\r\n"},
    {3, u"The system cannot find the path specified.\r\n", u"系统找不到指定的路径。\r\n"},
    {4, u"The system cannot open the file.\r\n", u"系统无法打开文件。\r\n"},
    {5, u"Access is denied.\r\n", u"拒绝访问。\r\n"},
    {6, u"The handle is invalid.\r\n", u"句柄无效。\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n",
     u"存储空间不足，无法处理此命令。\r\n"},
    {13, u"The data is invalid.\r\n", u"数据无效。\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n",
     u"存储空间不足，无法完成此操作。\r\n"},
    {16, u"The directory cannot be removed.\r\n", u"无法删除目录。\r\n"},
    {18, u"There are no more files.\r\n", u"没有更多文件。\r\n"},
    {21, u"The device is not ready.\r\n", u"设备未就绪。\r\n"},
    {29, u"The system cannot write to the specified device.\r\n", u"系统无法写入指定的设备。\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n",
     u"连到系统上的设备没有发挥作用。\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n",
     u"另一个程序正在使用此文件，进程无法访问。\r\n"},
    {38, u"Reached the end of the file.\r\n", u"已到文件结尾。\r\n"},
    {50, u"The request is not supported.\r\n", u"不支持该请求。\r\n"},
    {80, u"The file exists.\r\n", u"文件存在。\r\n"},
    {86, u"The specified network password is not correct.\r\n", u"指定的网络密码错误。\r\n"},
    {87, u"The parameter is incorrect.\r\n", u"参数错误。\r\n"},
    {109, u"The pipe has been ended.\r\n", u"管道已结束。\r\n"},
    {112, u"There is not enough space on the disk.\r\n", u"磁盘空间不足。\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n",
     u"传递给系统调用的数据区域太小。\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n",
     u"文件名、目录名或卷标语法不正确。\r\n"},
    {126, u"The specified module could not be found.\r\n", u"找不到指定的模块。\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n",
     u"当文件已存在时，无法创建该文件。\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n",
     u"系统找不到输入的环境选项。\r\n"},
    {206, u"The filename or extension is too long.\r\n", u"文件名或扩展名太长。\r\n"},
    {232, u"The pipe is being closed.\r\n", u"管道正在被关闭。\r\n"},
    {234, u"More data is available.\r\n", u"有更多数据可用。\r\n"},
    {259, u"No more data is available.\r\n", u"没有可用的数据了。\r\n"},
    {317,
     u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n",
     u"系统无法在消息文件 %2 中为消息号 0x%1 找到消息文本。\r\n"},
    {1004, u"Invalid flags.\r\n", u"无效标志。\r\n"},
    {1015, u"The configuration registry database is corrupt.\r\n", u"配置注册表数据库损坏。\r\n"},
    {1016,
     u"An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     u"read in, or write out, or flush, one of the files that contain the system's image of the "
     u"registry.\r\n",
     u"由注册表启动的 I/O "
     u"操作恢复失败。注册表无法读入、写出或清除任意一个包含注册表系统映像的文件。\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n",
     u"试图在标记为删除的注册表项上进行不合法的操作。\r\n"},
    {1067, u"The process terminated unexpectedly.\r\n", u"进程意外终止。\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n",
     u"在多字节的目标代码页中，没有此 Unicode 字符可以映射到的字符。\r\n"},
    {1223, u"The operation was canceled by the user.\r\n", u"操作已被用户取消。\r\n"},
    {1237, u"The operation could not be completed. A retry should be performed.\r\n",
     u"操作无法完成。应该重试。\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n", u"客户端没有所需的特权。\r\n"},
    {1400, u"Invalid window handle.\r\n", u"无效的窗口句柄。\r\n"},
    {1407, u"Cannot find window class.\r\n", u"找不到窗口类。\r\n"},
    {1410, u"Class already exists.\r\n", u"类已存在。\r\n"},
    {1413, u"Invalid index.\r\n", u"索引无效。\r\n"},
    {1421, u"Control ID not found.\r\n", u"找不到控件 ID。\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n",
     u"超时时间已到，操作返回。\r\n"},
    {1812, u"The specified image file did not contain a resource section.\r\n",
     u"指定的映像文件不包含资源区域。\r\n"},
    {1813, u"The specified resource type cannot be found in the image file.\r\n",
     u"找不到映像文件中指定的资源类型。\r\n"},
    {1814, u"The specified resource name cannot be found in the image file.\r\n",
     u"找不到映像文件中指定的资源名。\r\n"},
    {1815, u"The specified resource language ID cannot be found in the image file.\r\n",
     u"找不到映像文件中指定语言 ID 的资源。\r\n"},
    {0x80004001u, u"Not implemented\r\n", u"未实现\r\n"},
    {0x80004002u, u"No such interface supported\r\n", u"不支持此接口\r\n"},
    {0x80004003u, u"Invalid pointer\r\n", u"无效指针\r\n"},
    {0x80004004u, u"Operation aborted\r\n", u"操作已中止\r\n"},
    {0x80004005u, u"Unspecified error\r\n", u"未指定的错误\r\n"},
    {0x8000FFFFu, u"Catastrophic failure\r\n", u"灾难性故障\r\n"},
    {0x80090001u, u"Bad UID.\r\n", u"不正确的 UID。\r\n"},
    {0x80090002u, u"Bad Hash.\r\n", u"不正确的哈希。\r\n"},
    {0x80090003u, u"Bad Key.\r\n", u"不正确的项。\r\n"},
    {0x80090004u, u"Bad Length.\r\n", u"不正确的长度。\r\n"},
    {0x80090005u, u"Bad Data.\r\n", u"不正确的数据。\r\n"},
    {0x80090006u, u"Invalid Signature.\r\n", u"签名无效。\r\n"},
    {0x80090007u, u"Bad Version of provider.\r\n", u"提供程序的版本错误。\r\n"},
    {0x80090008u, u"Invalid algorithm specified.\r\n", u"指定了无效的算法。\r\n"},
    {0x80090009u, u"Invalid flags specified.\r\n", u"指定了无效的标志。\r\n"},
    {0x8009000Au, u"Invalid type specified.\r\n", u"指定了无效的类型。\r\n"},
    {0x8009000Bu, u"Key not valid for use in specified state.\r\n",
     u"项不适于在指定状态下使用。\r\n"},
    {0x8009000Cu, u"Hash not valid for use in specified state.\r\n",
     u"哈希不适于在指定状态下使用。\r\n"},
    {0x8009000Du, u"Key does not exist.\r\n", u"项不存在。\r\n"},
    {0x8009000Eu, u"Insufficient memory available for the operation.\r\n",
     u"内存不足，无法进行该操作。\r\n"},
    {0x8009000Fu, u"Object already exists.\r\n", u"对象已存在。\r\n"},
    {0x80090010u, u"Access denied.\r\n", u"拒绝访问。\r\n"},
    {0x80090011u, u"Object was not found.\r\n", u"找不到对象。\r\n"},
    {0x80090013u, u"Invalid provider specified.\r\n", u"指定了无效的提供程序。\r\n"},
    {0x80090014u, u"Invalid provider type specified.\r\n", u"指定了无效的提供程序类型。\r\n"},
    {0x80090016u, u"Keyset does not exist\r\n", u"密钥集不存在\r\n"},
    {0x80090017u, u"Provider type not defined.\r\n", u"提供程序类型没有定义。\r\n"},
    {0x80090019u, u"The keyset is not defined.\r\n", u"密钥集没有定义。\r\n"},
    {0x8009001Bu, u"Provider type does not match registered value.\r\n",
     u"提供程序类型与注册的值不匹配。\r\n"},
    {0x8009001Fu, u"The keyset parameter is invalid.\r\n", u"密钥集参数无效。\r\n"},
    {0x80090020u, u"An internal error occurred.\r\n", u"出现了内部错误。\r\n"},
    {0x80090027u, u"The parameter is incorrect.\r\n", u"参数错误。\r\n"},
    {0x8009002Cu, u"The specified data could not be decrypted.\r\n", u"无法解密指定的数据。\r\n"},
    {0x80090329u, u"The specified data could not be encrypted.\r\n", u"无法加密指定的数据。\r\n"},
    {0x80092002u, u"An error occurred during encode or decode operation.\r\n",
     u"在编码或解码操作过程中出错。\r\n"},
    {0x80092004u, u"Cannot find object or property.\r\n", u"找不到对象或属性。\r\n"},
    {0x80092005u, u"The object or property already exists.\r\n", u"对象或属性已经存在。\r\n"},
    {0x8009200Bu, u"The certificate does not have a property that references a private key.\r\n",
     u"证书没有引用私钥的属性。\r\n"},
    {0x8009200Cu, u"Cannot find the certificate and private key to use for decryption.\r\n",
     u"找不到用于解密的证书和私钥。\r\n"},
    {0x8009200Fu, u"Final closure is pending until additional frees or closes.\r\n",
     u"最后的关闭被挂起，直到其他的释放或关闭。\r\n"},
    {0x8009310Bu, u"ASN1 bad tag value met.\r\n", u"遇到 ASN1 错误标记值。\r\n"},
};

// Counted from the array itself, so adding or removing a row needs no other change.
constexpr std::size_t k_row_count = sizeof k_rows / sizeof k_rows[0];

// Builds the expanded entries in a constexpr constructor, so the interleaving is done at compile
// time. items{} value-initializes the whole array first, because a constexpr constructor must
// leave no member uninitialized; the loop then overwrites every slot.
struct entries {
    // Two entries per row: the English one at 2*i and the Chinese one at 2*i+1.
    velmora::message_entry items[2 * k_row_count];
    constexpr entries() : items{} {
        for (std::size_t i = 0; i < k_row_count; ++i) {
            // Each entry is code, language and text, in that order; 1033 and 2052 are the English
            // and Chinese languages the header names. Row 5 (code 5) fills items[10] with 1033 and
            // items[11] with 2052. A reader matches on both code and language.
            items[2 * i] = {k_rows[i].id, 1033, k_rows[i].english};
            items[2 * i + 1] = {k_rows[i].id, 2052, k_rows[i].chinese};
        }
    }
};

// A constexpr object with static storage, so the pointer handed out below stays valid for the
// whole program and no code runs to fill it.
constexpr entries k_entries;

}  // namespace

// The public table: the first expanded entry and the number of entries, which is twice the number
// of rows because every row gave two.
const velmora::message_table system_message_table = {k_entries.items, 2 * k_row_count};

}  // namespace velmora::win
