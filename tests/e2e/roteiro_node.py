# A Node program that a test follows line by line: it prints one JSON event per line ({"event": name, ...})
# and, where it waits for the test, reads commands from its standard input.
import json
import queue
import subprocess
import tempfile
import threading
import time

from servico import GUARDA


class RoteiroNode:
    def __init__(self, comando, ambiente):
        self._erros = tempfile.TemporaryFile()
        self.processo = subprocess.Popen(comando, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._erros,
                                         text=True, env=ambiente)
        self._eventos = queue.Queue()
        threading.Thread(target=self._ler, daemon=True).start()

    def _ler(self):
        for linha in self.processo.stdout:
            self._eventos.put(json.loads(linha))
        self._eventos.put(None)

    def erros(self):
        self._erros.seek(0)
        return self._erros.read().decode(errors="replace")

    def esperar(self, nome):
        """The next event of that name (earlier ones are skipped); fails when the program ends or hangs."""
        limite = time.monotonic() + GUARDA
        while True:
            try:
                evento = self._eventos.get(timeout=max(0.0, limite - time.monotonic()))
            except queue.Empty:
                evento = None
            if evento is None:
                self.processo.kill()
                raise AssertionError(f"o programa não chegou a {nome}: {self.erros()[-3000:]}")
            if evento["event"] == nome:
                return evento

    def enviar(self, comando):
        self.processo.stdin.write(comando + "\n")
        self.processo.stdin.flush()

    def fim(self):
        """The "end" event, once the program exited with 0."""
        try:
            evento = self.esperar("end")
            codigo = self.processo.wait(GUARDA)
            if codigo != 0:
                raise AssertionError(f"node saiu com {codigo}: {self.erros()[-3000:]}")
            return evento
        finally:
            self.fechar()

    def fechar(self):
        if self.processo.poll() is None:
            self.processo.kill()
            self.processo.wait()
        for f in (self.processo.stdin, self.processo.stdout, self._erros):
            f.close()
