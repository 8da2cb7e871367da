// Attachment addresses held by one view: every URL the view was given for
// its images and audio is handed back when it lets go of them (it closes or
// shows another note), so the adapter can revoke what nobody shows.
import { getApi } from './select';
import type { AppApi } from './types';

type UrlSource = Pick<AppApi, 'attachmentUrl' | 'audioUrl' | 'releaseUrl'>;

export class UrlLease {
  private held: string[] = [];
  private ended = false;

  constructor(private readonly api: UrlSource = getApi()) {}

  image = (id: string): Promise<string> => this.take(this.api.attachmentUrl(id));

  audio = (id: string): Promise<string> => this.take(this.api.audioUrl(id));

  // Hands back every URL; ones that arrive later are handed back at once.
  end(): void {
    this.ended = true;
    for (const url of this.held.splice(0)) this.api.releaseUrl?.(url);
  }

  private async take(answer: Promise<string>): Promise<string> {
    const url = await answer;
    if (this.ended) this.api.releaseUrl?.(url);
    else this.held.push(url);
    return url;
  }
}

// One use of an attachment's URL for the time `use` runs.
export async function withAttachmentUrl<T>(id: string, use: (url: string) => Promise<T>): Promise<T> {
  const api = getApi();
  const url = await api.attachmentUrl(id);
  try {
    return await use(url);
  } finally {
    api.releaseUrl?.(url);
  }
}
