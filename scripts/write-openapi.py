#!/usr/bin/env python3
"""Writes docs/openapi.json from docs/http-api.md: one operation per entry ("### `METHOD PATH`"),
its summary and description the entry's text, its path parameters, whether it reads a JSON or a
multipart body, and the statuses the entry names. The handlers' names in the route table
(src-kestrin/api/routes.cpp) are the operation ids. Run it after changing the page; the test
api.RouteDocs holds both the page and this document to the route table."""
import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
REASONS = {200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 409: "Conflict",
           413: "Payload Too Large", 415: "Unsupported Media Type", 422: "Unprocessable Entity",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}
# The methods a row of every method ("*") is written with.
EVERY_METHOD = ["get", "put", "post", "delete", "patch"]


def route_names():
    table = (ROOT / "src-kestrin/api/routes.cpp").read_text()
    return {(m, p): n for m, p, n in re.findall(r'\{"([A-Z*]+)", "([^"]+)", "([a-z_]+)"', table)}


def main():
    names = route_names()
    page = (ROOT / "docs/http-api.md").read_text()
    parts = re.split(r"^### `([^`]+)`\n", page, flags=re.M)
    paths = {}
    for head, text in zip(parts[1::2], parts[2::2]):
        method, path = head.split(" ", 1)
        text = " ".join(text.split("\n## ")[0].split())
        body = re.match(r"Body: (.*?)\. ", text + " ")
        body = body.group(1) if body else "none"
        after_body = text[len("Body: " + body + ". "):] if text.startswith("Body: ") else text
        sentences = re.split(r"(?<=\.) ", after_body)
        summary = next((t for t in sentences if not t.startswith(("Query:", "Needs"))), sentences[0])
        statuses = sorted({int(c) for c in re.findall(r"\b([2-5]\d\d)\b", text)} & REASONS.keys())
        if not any(200 <= s < 300 for s in statuses):
            statuses.insert(0, 200)
        op = {"operationId": names.get((method, path), ""), "summary": summary,
              "description": text}
        params = [{"name": n.lstrip("*"), "in": "path", "required": True,
                   "schema": {"type": "string"}} for n in re.findall(r"\{([^}]+)\}", path)]
        if params:
            op["parameters"] = params
        if not body.startswith("none"):
            kind = "multipart/form-data" if "multipart" in body else "application/json"
            op["requestBody"] = {"required": True, "description": body,
                                 "content": {kind: {"schema": {"type": "object"} if kind !=
                                                    "application/json" else {}}}}
        responses = {}
        for s in statuses:
            answer = {"description": REASONS[s]}
            if s >= 400:
                answer["content"] = {"application/json": {
                    "schema": {"$ref": "#/components/schemas/Error"}}}
            responses[str(s)] = answer
        op["responses"] = responses
        for m in EVERY_METHOD if method == "*" else [method.lower()]:
            entry = dict(op)
            if method == "*":
                entry["operationId"] = f"{op['operationId']}_{m}"
            paths.setdefault(path.replace("{*", "{"), {})[m] = entry
    doc = {
        "openapi": "3.0.3",
        "info": {"title": "Vexora Studio backend HTTP API", "version": "1",
                 "description": "Served on http://127.0.0.1:PORT; docs/http-api.md says it in full."},
        "servers": [{"url": "http://127.0.0.1:8080"}],
        "paths": paths,
        "components": {"schemas": {"Error": {
            "type": "object", "properties": {"error": {"type": "string"}}}}},
    }
    (ROOT / "docs/openapi.json").write_text(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
