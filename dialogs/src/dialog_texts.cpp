#include "dialog_texts.h"

#include "platform/dialog_host.h"

// A view carries its dialog's language to the host by these numbers.
static_assert(static_cast<int>(platform::TextLanguage::SimplifiedChinese) == kSimplifiedChinese);
static_assert(static_cast<int>(platform::TextLanguage::TraditionalChinese) == kTraditionalChinese);
static_assert(static_cast<int>(platform::TextLanguage::English) == kEnglish);

const char* const g_certSelDlgText[kDialogLanguages][9] = {
    {"选择签名证书", "请选择签名要使用的证书:", "确定", "取消", "个人国密证书(SM2)", "个人普通证书(RSA)",
     "证书名称", "颁发者", "证书算法"},
    {"選擇簽名證書:", "請選擇簽名要使用的證書:", "確定", "取消", "個人國密證書(SM2)", "個人普通證書(RSA)",
     "證書名稱", "頒發者", "證書算法"},
    {"Choose a certificate", "Please select a certificate for sign:", "OK", "CANCEL",
     "PersonalStateCertificate(SM2)", "PersonalCertificate(RSA)", "CertificateName", "Issuer",
     "CertificateAlgorithm"},
};

const char* const g_pwdDlgText[kDialogLanguages][6] = {
    {"请输入USBKEY口令", "确定", "取消", "口令不能为空，请重新输入！", "错误", "USBKEY口令："},
    {"請輸入USBKEY口令", "確定", "取消", "口令不能為空，請重新輸入！", "錯誤", "USBKEY口令："},
    {"Please input usbkey pin", "OK", "CANCEL", "Password cannot be empty, please re-enter!", "error",
     "usbkey pin:"},
};

const char* const g_pwdDlgRetryText[kDialogLanguages][2] = {
    {"口令错误，您的剩余尝试次数为", "尝试次数已用完，该设备已锁死"},
    {"口令錯誤，您的剩餘嘗試次數為", "嘗試次數已用完，該設備已鎖死"},
    {"Password err,remaining attempts times is", "Attempts times has been used up,Device locked"},
};

int g_certSelDlgLang = kSimplifiedChinese;
int g_pwdDlgLang = kSimplifiedChinese;

int dialogLanguageFor(LCID lcid, int previous) {
  return static_cast<int>(platform::textLanguageOf(lcid, static_cast<platform::TextLanguage>(previous)));
}

void resetDialogLanguages() {
  g_certSelDlgLang = kSimplifiedChinese;
  g_pwdDlgLang = kSimplifiedChinese;
}
