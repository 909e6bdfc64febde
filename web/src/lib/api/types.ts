// Records of the JSON API, with the keys the server writes.

export interface Session {
  id: string;
  project: string;
  machine: string;
  agent: string;
  first_message?: string | null;
  display_name?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
  created_at?: string | null;
  message_count: number;
  user_message_count: number;
  parent_session_id?: string | null;
  relationship_type?: string | null;
  total_output_tokens?: number;
  peak_context_tokens?: number;
  has_total_output_tokens?: boolean;
  has_peak_context_tokens?: boolean;
  is_automated?: boolean;
  deleted_at?: string | null;
}

export interface SessionPage {
  sessions: Session[];
  next_cursor?: string;
  total: number;
}

export interface ProjectInfo {
  name: string;
  session_count: number;
}

export interface AgentInfo {
  name: string;
  session_count: number;
}

export interface SearchResult {
  session_id: string;
  project: string;
  agent: string;
  name: string;
  ordinal: number;
  session_ended_at?: string | null;
  snippet: string;
  rank?: number;
}

export interface SearchResponse {
  query: string;
  results: SearchResult[];
  count: number;
  next: number;
}

export interface Stats {
  session_count: number;
  message_count: number;
  project_count: number;
  machine_count: number;
  earliest_session: string | null;
}

export interface VersionInfo {
  version: string;
  commit: string;
  build_date: string;
  read_only?: boolean;
}

export interface Progress {
  phase: string;
  current_project?: string;
  projects_total: number;
  projects_done: number;
  sessions_total: number;
  sessions_done: number;
  messages_indexed: number;
}

export interface SyncStats {
  total_sessions?: number;
  synced?: number;
  skipped?: number;
  failed?: number;
  warnings?: string[];
  aborted?: boolean;
  [key: string]: unknown;
}

export interface SyncStatus {
  last_sync: string;
  stats: SyncStats | null;
}

export interface UpdateCheck {
  update_available: boolean;
  latest_version?: string;
  [key: string]: unknown;
}

export interface AccountStatus {
  logged_in: boolean;
  email?: string;
  user_id?: string;
  org_id?: string;
  gateway_active?: boolean;
  gateway_url?: string;
  session_status?: string;
}

export interface TerminalSettings {
  mode: string;
  custom_bin?: string;
  custom_args?: string;
}

export interface SettingsResponse {
  agent_dirs?: Record<string, string[]>;
  github_configured?: boolean;
  terminal?: TerminalSettings;
  host?: string;
  port?: number;
  auth_token?: string;
  remote_access?: boolean;
}

export interface DeviceCode {
  user_code: string;
  verification_uri_complete: string;
  [key: string]: unknown;
}

export interface LoginDone {
  email?: string;
  user_id?: string;
  gateway_active?: boolean;
}

// The transcript --------------------------------------------------------------

export interface ToolResultEvent {
  tool_use_id?: string;
  agent_id?: string;
  subagent_session_id?: string;
  source: string;
  status: string;
  content: string;
  content_length?: number;
  timestamp?: string;
  event_index: number;
}

export interface ToolCall {
  tool_name: string;
  category: string;
  tool_use_id?: string;
  input_json?: string;
  skill_name?: string;
  result_content_length?: number;
  result_content?: string;
  subagent_session_id?: string;
  result_events?: ToolResultEvent[];
}

export interface Message {
  id: number;
  session_id: string;
  ordinal: number;
  role: string;
  content: string;
  timestamp: string;
  has_thinking?: boolean;
  has_tool_use: boolean;
  content_length: number;
  model?: string;
  context_tokens?: number;
  output_tokens?: number;
  tool_calls?: ToolCall[];
  is_system?: boolean;
}

export interface MessagePage {
  messages: Message[];
  count: number;
}

export interface ActivityBucket {
  start_time: string;
  end_time: string;
  user_count: number;
  assistant_count: number;
  first_ordinal: number;
}

export interface SessionActivity {
  buckets: ActivityBucket[];
  interval_seconds: number;
  total_messages: number;
}

export interface PinnedMessage {
  id: number;
  session_id: string;
  message_id: number;
  ordinal: number;
  note?: string | null;
  content?: string;
  role?: string;
  created_at: string;
  session_project?: string;
  session_agent?: string;
  session_display_name?: string;
  session_first_message?: string;
}

export interface Opener {
  id: string;
  name: string;
  kind: string;
}

export interface PublishAnswer {
  gist_id: string;
  gist_url: string;
  view_url: string;
  raw_url: string;
  /** Always true: a published gist is public. */
  public?: boolean;
}

export interface ResumeAnswer {
  launched?: boolean;
  terminal?: string;
  command?: string;
}
