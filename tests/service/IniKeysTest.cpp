// The check of the INI keys: each value that cannot be used named with the value taken instead,
// keys the program does not know, keys written twice.
#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "platform/Files.h"
#include "service/IniKeys.h"

using namespace hosttest;

// Each case expects exactly its listed messages, in order. Empty values, lines starting with ";"
// or "#", and keys in other letter case, such as PRINTER, give no message. Server_Port counts as a
// second server_port, and the first value is kept. For an out-of-range pdv_number, the expected
// text keeps the value's first two characters: "123" gives "12", and "-5" stays "-5".
TEST(IniKeys, EachValueThatCannotBeUsedIsNamedWithTheValueTakenInstead) {
  // Added only to the port message for "48970 ; comentário", because a ";" after the value stays
  // part of the value.
  const std::string comentario = " Um comentário vai numa linha só dele, começando com \";\".";
  struct Case {
    std::string ini;  // the section's lines
    // Empty when the section needs no report.
    std::vector<std::string> problems;
  } cases[] = {
      {"", {}},
      {"server_port=8443\nqrcode_on_pinpad=1\ncallback_verify_tls=0\npdv_number=7\nPRINTER=HP\n", {}},
      {"server_port=0\nlog_summary_interval_ms=0\npdv_number=99\nqrcode_on_pinpad=2\n", {}},
      {"; printr=HP\n# server_port=abc\n", {}},
      {"server_port=\nqrcode_on_pinpad=\npdv_number= \n", {}},
      {"server_port=abc\n", {"server_port=\"abc\" não é uma porta válida; usando a porta 443."}},
      {"server_port=-5\n", {"server_port=\"-5\" não é uma porta válida; usando a porta 443."}},
      {"server_port=48970 ; comentário\n",
       {"server_port=\"48970 ; comentário\" não é uma porta válida; usando a porta 443." + comentario}},
      {"qrcode_on_pinpad=sim\n", {"qrcode_on_pinpad=\"sim\" não é um número (0 desliga, 1 liga); usando 0."}},
      {"callback_verify_tls=talvez\n",
       {"callback_verify_tls=\"talvez\" não é um número (0 desliga, 1 liga); usando 1."}},
      {"pdv_number=abc\n", {"pdv_number=\"abc\" não é um número; usando 0: o número do terminal termina em 00."}},
      {"pdv_number=123\n", {"pdv_number=\"123\" não é um número de 0 a 99; o número do terminal termina em \"12\"."}},
      {"pdv_number=-5\n", {"pdv_number=\"-5\" não é um número de 0 a 99; o número do terminal termina em \"-5\"."}},
      {"callback_timeout_ms=0\n",
       {"callback_timeout_ms=\"0\" não é um número de milissegundos acima de 0; usando 60000."}},
      {"client_answer_timeout_ms=2min\n",
       {"client_answer_timeout_ms=\"2min\" não é um número de milissegundos acima de 0; usando 120000."}},
      {"log_summary_interval_ms=-1\n",
       {"log_summary_interval_ms=\"-1\" não é um número de milissegundos (0 ou mais); usando 60000."}},
      {"printr=HP\n",
       {"a chave \"printr\" da seção [sitef] não é conhecida e foi ignorada (SvcSolveroSiTef /HELP lista as chaves)."}},
      {"server_port=8443\nServer_Port=abc\n", {"server_port aparece 2 vezes na seção [sitef]; vale a primeira (\"8443\")."}},
      {"pdv_number=x\nqrcode_on_pinpad=sim\n",
       {"pdv_number=\"x\" não é um número; usando 0: o número do terminal termina em 00.",
        "qrcode_on_pinpad=\"sim\" não é um número (0 desliga, 1 liga); usando 0."}},
  };
  // The folder and the INI file are removed when dir leaves scope, after every case has run.
  TempDir dir;
  // One TIniFile serves all cases, and the file under it is rewritten each time, so each Check
  // call has to see the current contents.
  const TIniFile ini(dir.path + "SvcSolveroSiTef.ini");
  // The [outra] section comes first and holds an unknown key and a bad port, so any case would get
  // extra messages if Check read keys outside [sitef].
  for (const Case& c : cases) {
    // Keys of another section are not this one's.
    Files::WriteAll(ini.FileName(), "[outra]\nprintr=1\nserver_port=abc\n[sitef]\n" + c.ini);
    // Streaming c.ini names the failing case in the test output.
    EXPECT_EQ(IniKeys::Check(ini), c.problems) << c.ini;
  }
}
