# Shared by the tools: the service's INI, its token secret and HS256/HS384 compact JWS.
import base64
import hashlib
import hmac
import json
import os
import sys

# The built-in secret of the service: public (it is in every copy of the program).
DEFAULT_SECRET = "Hq7wLm2ZcT9vXb4NpK6sRd3JfY8gUa5E"
# The service's INI: next to its executable, one folder up (the Debian package's /opt/solvero-tef, a copy
# of the program's folder), or in runtime/ of the source tree (./run.sh); the first that exists.
_TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INI_CANDIDATES = [os.path.join(_TOP, "SvcSolveroSiTef.ini"), os.path.join(_TOP, "runtime", "SvcSolveroSiTef.ini")]
DEFAULT_INI = next((p for p in INI_CANDIDATES if os.path.exists(p)), INI_CANDIDATES[-1])


def read_ini(path, section="sitef"):
    """The keys of one section, names in lower case (the service matches them without regard to case)."""
    values, current = {}, None
    try:
        f = open(path, encoding="utf-8", errors="replace")
    except PermissionError:
        raise SystemExit(f"sem permissão para ler {path}: o arquivo (com o jwt_secret) é só do usuário do serviço; "
                         f"use sudo, ou --secret") from None
    with f:
        for line in f:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1].strip().lower()
            elif "=" in line and current == section and not line.startswith(";"):
                key, value = line.split("=", 1)
                values.setdefault(key.strip().lower(), value.strip())
    return values


def secret(ini_path=None, explicit=None, warn=True):
    """The secret the service verifies tokens with: --secret, $SOLVERO_JWT_SECRET, the INI's jwt_secret,
    or the built-in one."""
    if explicit:
        return explicit
    if os.environ.get("SOLVERO_JWT_SECRET"):
        return os.environ["SOLVERO_JWT_SECRET"]
    path = ini_path or DEFAULT_INI
    if os.path.exists(path):
        configured = read_ini(path).get("jwt_secret", "")
        if configured:
            return configured
    elif ini_path:
        raise SystemExit(f"configuração não encontrada: {ini_path}")
    if warn:
        print("Atenção: usando o segredo padrão do serviço, que é público; configure jwt_secret.", file=sys.stderr)
    return DEFAULT_SECRET


def ini_port(ini_path):
    """server_port as the service reads it for the usual decimal case; 443 otherwise."""
    path = ini_path or DEFAULT_INI
    if os.path.exists(path):
        text = read_ini(path).get("server_port", "")
        if text.isdigit() and int(text) > 0:
            return int(text)
    return 443


def b64url(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sign(claims, key, alg="HS256"):
    """A compact JWS of the claims, header {"typ":"JWT","alg":...}."""
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384}[alg]
    signing_input = b64url(compact_json({"typ": "JWT", "alg": alg})) + "." + b64url(compact_json(claims))
    signature = hmac.new(key.encode(), signing_input.encode(), digest).digest()
    return signing_input + "." + b64url(signature)


def verify(token, key, alg="HS384"):
    """The claims of a token signed with key, or None when the signature does not match."""
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384}[alg]
    parts = token.split(".")
    if len(parts) != 3:
        return None
    expected = hmac.new(key.encode(), (parts[0] + "." + parts[1]).encode(), digest).digest()
    given = base64.urlsafe_b64decode(parts[2] + "=" * (-len(parts[2]) % 4))
    if not hmac.compare_digest(given, expected):
        return None
    return json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))


def example_claims(callback_url="https://localhost:8444/"):
    """Claims the CliSiTef stand-in accepts (terminal AG1001 + pdv_number)."""
    return {
        "secctional_code": "1001",
        "ip_address": "127.0.0.1",
        "store_code": "00000000",
        "additional_parameters": "",
        "operator": "Operador",
        "sale_id": 1,
        "company_id": 1,
        "callback_url": callback_url,
    }
