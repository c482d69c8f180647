/* C interface of the CliSiTef stand-in library (libclisitef.so): the twelve entry points and their pointer types. */
#ifndef CLISITEF_SIM_H
#define CLISITEF_SIM_H

#if defined(_WIN32)
#define CLISITEF_API __declspec(dllexport)
#define CLISITEF_CONV __stdcall
#else
#define CLISITEF_API __attribute__((visibility("default")))
#define CLISITEF_CONV
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Texts are zero-terminated Windows-1252; integers are 32-bit; lengths are 16-bit. */

CLISITEF_API int CLISITEF_CONV ConfiguraIntSiTefInterativoEx(const char* enderecoSiTef, const char* codigoLoja,
                                                             const char* numeroTerminal, int reservado,
                                                             const char* parametrosAdicionais);

CLISITEF_API int CLISITEF_CONV IniciaFuncaoSiTefInterativo(int funcao, const char* valor, const char* cupomFiscal,
                                                           const char* dataFiscal, const char* horaFiscal,
                                                           const char* operador, const char* restricoes);

/* `rascunho` is a 4-byte scratch buffer; the stand-in leaves it untouched. */
CLISITEF_API int CLISITEF_CONV LeTrilha3(char* rascunho);

CLISITEF_API int CLISITEF_CONV LeCartaoSeguro(const char* mensagem);

CLISITEF_API int CLISITEF_CONV LeCartaoDiretoSeguro(const char* mensagem, char* trilha1, char* trilha2,
                                                    short tempoEspera);

/* `mensagem` has 25 bytes (left untouched), `trilha1` and `trilha2` 129 bytes each; `reservado` may be null. */
CLISITEF_API int CLISITEF_CONV LeCartaoDiretoEx(char* mensagem, char* trilha1, char* trilha2, short tempoEspera,
                                                void* reservado);

/* `buffer` holds the answer on entry and the next step's text on return; at most
   min(tamanhoBuffer, 20001) bytes are read or written, terminating zero included. */
CLISITEF_API int CLISITEF_CONV ContinuaFuncaoSiTefInterativo(int* proximoComando, int* tipoCampo,
                                                             short* tamanhoMinimo, short* tamanhoMaximo,
                                                             char* buffer, int tamanhoBuffer, int continua);

CLISITEF_API void CLISITEF_CONV FinalizaFuncaoSiTefInterativo(int confirma, const char* cupomFiscal,
                                                              const char* dataFiscal, const char* horaFiscal,
                                                              const char* parametrosAdicionais);

CLISITEF_API void CLISITEF_CONV FinalizaTransacaoSiTefInterativo(int confirma, const char* cupomFiscal,
                                                                 const char* dataFiscal, const char* horaFiscal);

CLISITEF_API int CLISITEF_CONV EscreveMensagemPermanentePinPad(const char* mensagem);

/* `cupomFiscal` may be null. */
CLISITEF_API int CLISITEF_CONV ObtemQuantidadeTransacoesPendentes(const char* dataFiscal, const char* cupomFiscal);

CLISITEF_API int CLISITEF_CONV VerificaPresencaPinPad(void);

/* Pointer types for binding the entry points with dlsym. */
typedef int(CLISITEF_CONV* ConfiguraIntSiTefInterativoEx_t)(const char*, const char*, const char*, int, const char*);
typedef int(CLISITEF_CONV* IniciaFuncaoSiTefInterativo_t)(int, const char*, const char*, const char*, const char*,
                                                          const char*, const char*);
typedef int(CLISITEF_CONV* LeTrilha3_t)(char*);
typedef int(CLISITEF_CONV* LeCartaoSeguro_t)(const char*);
typedef int(CLISITEF_CONV* LeCartaoDiretoSeguro_t)(const char*, char*, char*, short);
typedef int(CLISITEF_CONV* LeCartaoDiretoEx_t)(char*, char*, char*, short, void*);
typedef int(CLISITEF_CONV* ContinuaFuncaoSiTefInterativo_t)(int*, int*, short*, short*, char*, int, int);
typedef void(CLISITEF_CONV* FinalizaFuncaoSiTefInterativo_t)(int, const char*, const char*, const char*,
                                                             const char*);
typedef void(CLISITEF_CONV* FinalizaTransacaoSiTefInterativo_t)(int, const char*, const char*, const char*);
typedef int(CLISITEF_CONV* EscreveMensagemPermanentePinPad_t)(const char*);
typedef int(CLISITEF_CONV* ObtemQuantidadeTransacoesPendentes_t)(const char*, const char*);
typedef int(CLISITEF_CONV* VerificaPresencaPinPad_t)(void);

#ifdef __cplusplus
}
#endif

#endif /* CLISITEF_SIM_H */
