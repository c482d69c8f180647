/* A library under the vendor's name built for the other word size than the service (64 bits for
   the 32-bit build): it only has to be a real DLL. */
__declspec(dllexport) int ConfiguraIntSiTefInterativoEx(const char* ip, const char* loja, const char* terminal,
                                                        int reservado, const char* parametros) {
  (void)ip, (void)loja, (void)terminal, (void)reservado, (void)parametros;
  return 0;
}
