// The system message table: the texts of the codes the system returns or passes
// through. English texts are Windows' own; the Chinese ones are those a Chinese
// (simplified) Windows shows, so that the service's default language finds a text
// for code 0 and for the platform codes as it would there.

#include "platform/win/system_messages.h"

namespace velmora::win {

namespace {

struct pair_row {
    uint32_t id;
    const char16_t* english;
    const char16_t* chinese;
};

constexpr pair_row k_rows[] = {
    {0, u"The operation completed successfully.\r\n", u"操作成功完成。\r\n"},
    {1, u"Incorrect function.\r\n", u"函数不正确。\r\n"},
    {2, u"The system cannot find the file specified.\r\n", u"系统找不到指定的文件。\r\n"},
    {3, u"The system cannot find the path specified.\r\n", u"系统找不到指定的路径。\r\n"},
    {5, u"Access is denied.\r\n", u"拒绝访问。\r\n"},
    {6, u"The handle is invalid.\r\n", u"句柄无效。\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n",
     u"存储空间不足，无法处理此命令。\r\n"},
    {13, u"The data is invalid.\r\n", u"数据无效。\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n",
     u"存储空间不足，无法完成此操作。\r\n"},
    {16, u"The directory cannot be removed.\r\n", u"无法删除目录。\r\n"},
    {18, u"There are no more files.\r\n", u"没有更多文件。\r\n"},
    {29, u"The system cannot write to the specified device.\r\n", u"系统无法写入指定的设备。\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n",
     u"另一个程序正在使用此文件，进程无法访问。\r\n"},
    {80, u"The file exists.\r\n", u"文件存在。\r\n"},
    {86, u"The specified network password is not correct.\r\n", u"指定的网络密码错误。\r\n"},
    {87, u"The parameter is incorrect.\r\n", u"参数错误。\r\n"},
    {112, u"There is not enough space on the disk.\r\n", u"磁盘空间不足。\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n",
     u"传递给系统调用的数据区域太小。\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n",
     u"文件名、目录名或卷标语法不正确。\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n",
     u"当文件已存在时，无法创建该文件。\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n",
     u"系统找不到输入的环境选项。\r\n"},
    {206, u"The filename or extension is too long.\r\n", u"文件名或扩展名太长。\r\n"},
    {317,
     u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n",
     u"系统无法在消息文件 %2 中为消息号 0x%1 找到消息文本。\r\n"},
    {1067, u"The process terminated unexpectedly.\r\n", u"进程意外终止。\r\n"},
    {1223, u"The operation was canceled by the user.\r\n", u"操作已被用户取消。\r\n"},
    {1237, u"The operation could not be completed. A retry should be performed.\r\n",
     u"操作无法完成。应该重试。\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n", u"客户端没有所需的特权。\r\n"},
    {0x80004001u, u"Not implemented\r\n", u"未实现\r\n"},
    {0x80004003u, u"Invalid pointer\r\n", u"无效指针\r\n"},
    {0x80004005u, u"Unspecified error\r\n", u"未指定的错误\r\n"},
    {0x80090005u, u"Bad Data.\r\n", u"不正确的数据。\r\n"},
    {0x80090006u, u"Invalid Signature.\r\n", u"签名无效。\r\n"},
    {0x80090010u, u"Access denied.\r\n", u"拒绝访问。\r\n"},
    {0x80090016u, u"Keyset does not exist\r\n", u"密钥集不存在\r\n"},
    {0x80090027u, u"The parameter is incorrect.\r\n", u"参数错误。\r\n"},
    {0x8009002Cu, u"The specified data could not be decrypted.\r\n", u"无法解密指定的数据。\r\n"},
    {0x80090329u, u"The specified data could not be encrypted.\r\n", u"无法加密指定的数据。\r\n"},
    {0x80092002u, u"An error occurred during encode or decode operation.\r\n",
     u"在编码或解码操作过程中出错。\r\n"},
    {0x80092004u, u"Cannot find object or property.\r\n", u"找不到对象或属性。\r\n"},
    {0x8009200Bu, u"The certificate does not have a property that references a private key.\r\n",
     u"证书没有引用私钥的属性。\r\n"},
    {0x8009200Cu, u"Cannot find the certificate and private key to use for decryption.\r\n",
     u"找不到用于解密的证书和私钥。\r\n"},
};

constexpr std::size_t k_row_count = sizeof k_rows / sizeof k_rows[0];

struct entries {
    velmora::message_entry items[2 * k_row_count];
    constexpr entries() : items{} {
        for (std::size_t i = 0; i < k_row_count; ++i) {
            items[2 * i] = {k_rows[i].id, 1033, k_rows[i].english};
            items[2 * i + 1] = {k_rows[i].id, 2052, k_rows[i].chinese};
        }
    }
};

constexpr entries k_entries;

}  // namespace

const velmora::message_table system_message_table = {k_entries.items, 2 * k_row_count};

}  // namespace velmora::win
