// Types of the Solvero TEF Server client library (src/index.js).

export interface Store {
  getItem(key: string): string | null | Promise<string | null>;
  setItem(key: string, value: string): void | Promise<void>;
  removeItem(key: string): void | Promise<void>;
}

export interface Limits {
  connectMs: number;
  answerMs: number;
  reconnectMs: number;
  backoffMs: number;
  backoffMaxMs: number;
  renewBeforeMs: number;
  settlingRetryMs: number;
}
export const DEFAULT_LIMITS: Readonly<Limits>;

export type OperationKind = "sale" | "cancelSale" | "reprint";

export interface OperationInfo {
  kind: OperationKind;
  requestId: string;
  /** True when it was found again after a reload or a retry. */
  resumed: boolean;
  /** Cents; null for a reprint. */
  amount: number | null;
  operation: number;
  installments: number | null;
  saleId: number | null;
  payerName: string | null;
  nsu: string | null;
  result: Promise<Result>;
}

export interface SessionInfo {
  uuid: string;
  expiration: Date;
  terminal: string;
  storeCode: string;
}

export interface Receipt {
  copy: number;
  lines: string[];
}

export interface Payment {
  saleId: number | null;
  kind: "debit" | "credit" | "pix" | "cancellation" | "reprint" | string | null;
  cardNumber: string | null;
  network: string | null;
  canceledNsu: string | null;
  payerName: string | null;
  institution: string | null;
  methodCode: string | null;
  method: string | null;
  nsu: string | null;
  authorization: string | null;
  installments: number | null;
  /** Cents. */
  amount: number | null;
  date: Date | null;
  receipts: Receipt[];
  paymentId: number | null;
  companyId: number | null;
}

export interface Result {
  status: "approved" | "unauthorized" | "canceled" | string;
  message: string;
  requestId: string;
  resumed: boolean;
  payments: Payment[];
  /** The service's result message as it came. */
  raw: Record<string, unknown>;
}

interface PromptBase {
  readonly answered: boolean;
}
export interface MenuOption {
  text: string;
  label: string;
  index: number;
}
export interface MenuPrompt extends PromptBase {
  kind: "menu";
  title: string;
  options: MenuOption[];
  /** Each answer returns whether it was sent. */
  choose(option: MenuOption | number | string): boolean;
  back(): boolean;
  giveUp(): boolean;
}
export interface FieldPrompt extends PromptBase {
  kind: "field";
  title: string;
  minLength: number;
  maxLength: number;
  fieldKind: "text" | "currency" | "cmc7" | "barcode" | "secret";
  fieldCode: number;
  secret: boolean;
  /** "de 1 a 2 caracteres" */
  hint: string;
  answer(value: string): boolean;
  back(): boolean;
  giveUp(): boolean;
}
export interface QuestionPrompt extends PromptBase {
  kind: "question";
  text: string;
  options: string[];
  yes(): boolean;
  no(): boolean;
  reprint(): boolean;
  answer(option: string): boolean;
}
export interface ConfirmationPrompt extends PromptBase {
  kind: "confirmation";
  text: string;
  /** An error to acknowledge. */
  error: boolean;
  ok(): boolean;
}

export interface Handlers {
  connection?(state: "connecting" | "open" | "reconnecting" | "closed"): void;
  session?(session: SessionInfo): void;
  operation?(op: OperationInfo): void;
  notice?(text: string): void;
  countdown?(tick: { text: string; seconds: number }): void;
  canCancel?(allowed: boolean): void;
  menu?(prompt: MenuPrompt): void;
  field?(prompt: FieldPrompt): void;
  question?(prompt: QuestionPrompt): void;
  confirmation?(prompt: ConfirmationPrompt): void;
  qrCode?(qr: { data: string }): void;
  receipt?(receipt: Receipt): void;
  /** An error text of the service during an operation (its result follows). */
  error?(text: string): void;
  result?(result: Result, op: OperationInfo): void;
  failure?(error: TefError, op: OperationInfo): void;
}

export interface TefClientOptions {
  url: string;
  getToken(): Promise<string> | string;
  handlers?: Handlers;
  store?: Store;
  storageKey?: string;
  WebSocket?: new (url: string) => WebSocket;
  limits?: Partial<Limits>;
}

export type Amount = number | string;

export class TefClient {
  constructor(options: TefClientOptions);
  handlers: Handlers;
  readonly operation: OperationInfo | null;
  readonly session: SessionInfo | null;
  connect(): Promise<OperationInfo | null>;
  disconnect(): void;
  resume(): Promise<Result> | Promise<null>;
  sale(request: { operation?: number; amount: Amount; installments?: number; saleId?: number | string; payerName?: string }): Promise<Result>;
  cancelSale(request: { nsu: string | number; date: Date | string; amount: Amount; kind?: "card" | "pix" | number; installments?: number; saleId?: number | string }): Promise<Result>;
  reprint(request?: { operation?: number }): Promise<Result>;
  cancel(): Promise<boolean>;
  pinpadStatus(): Promise<{ status: string; connected: boolean; message: string }>;
  version(request?: { category?: "service" | "clisitef" }): Promise<{ category: string; version: string; updating: boolean; pdvNumber: string }>;
  print(document: { pdf: Uint8Array | ArrayBuffer } | { layout: string }): Promise<true>;
  finishSession(): Promise<boolean>;
}

export type TefErrorCode =
  "error" | "refused" | "busy" | "session" | "declined" | "canceled" | "undone" | "connection" | "timeout" | "invalid";

export class TefError extends Error {
  code: TefErrorCode;
  result: Result | null;
  requestId: string | null;
  errors: string[];
}
export class TefRefusedError extends TefError {}
export class TefBusyError extends TefRefusedError {}
export class TefSessionError extends TefError {}
export class TefDeclinedError extends TefError {}
export class TefCanceledError extends TefError {
  undone: boolean;
}
export class TefConnectionError extends TefError {
  pending: boolean;
}
export class TefTimeoutError extends TefError {}
export class TefInputError extends TefError {}

export const TEXTS: Readonly<{ busy: string; sessionInvalid: string; sessionExpired: string; undone: string }>;

export function parseAmount(value: Amount): number;
export function formatAmount(cents: number): string;
export function formatBRL(cents: number): string;
export function formatDateTime(date: Date): string;
export function lines(text: string): string;
export function saleDate(value: Date | string): string;
export function uuidv4(): string;
export function lengthHint(min: number, max: number, kind: string): string;
export function optionLabel(option: string): string;
export function countdownTick(text: string): { text: string; seconds: number } | null;
export function describeResult(message: Record<string, unknown>, requestId: string): Result;
export function memoryStore(): Store;
export function defaultStore(): Store;
