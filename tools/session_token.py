#!/usr/bin/python3
"""Signs a session token (HS256 JWS) for "/session/start" from a JSON file of claims, with the secret the
service verifies it with (jwt_secret of its INI file, or --secret).

  session_token.py --example > claims.json      claims the CliSiTef stand-in accepts, to edit
  session_token.py [--ini FILE] claims.json     prints the token ("-" reads the claims from stdin)

A token is meant for one session start: by default it expires in 10 minutes (--ttl 0: no "exp").
In production the shop's back end signs tokens; this helper is for development and support."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import solvero_tools  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("claims", nargs="?", help="JSON file with the claims ('-' for stdin)")
    parser.add_argument("--ini", help=f"the service's INI file (default {solvero_tools.DEFAULT_INI})")
    parser.add_argument("--secret", help="the secret itself instead of the INI's jwt_secret")
    parser.add_argument("--ttl", type=int, default=600, help="seconds until the token expires (0: no expiry)")
    parser.add_argument("--example", action="store_true", help="print example claims and stop")
    parser.add_argument("--callback-url", default="https://localhost:8444/",
                        help="callback_url of the example claims")
    args = parser.parse_args()

    if args.example:
        print(json.dumps(solvero_tools.example_claims(args.callback_url), indent=2, ensure_ascii=False))
        return 0
    if not args.claims:
        parser.error("name a claims file, or use --example")
    try:
        if args.claims == "-":
            claims = json.load(sys.stdin)
        else:
            with open(args.claims, encoding="utf-8") as f:
                claims = json.load(f)
    except (OSError, ValueError) as e:
        print(f"claims ilegíveis: {e}", file=sys.stderr)
        return 2
    if not isinstance(claims, dict):
        print("as claims devem ser um objeto JSON", file=sys.stderr)
        return 2
    if args.ttl > 0:
        now = int(time.time())
        claims.setdefault("iat", now)
        claims.setdefault("exp", now + args.ttl)
    print(solvero_tools.sign(claims, solvero_tools.secret(args.ini, args.secret)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
